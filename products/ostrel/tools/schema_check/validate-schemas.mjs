// Checks every stored parameter schema of the tools against the JSON Schema
// draft 2020-12 meta-schema and compiles it.
//   node validate-schemas.mjs DEFINITIONS.json NODE_MODULES
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [file, modules] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(modules), "noop.js"));
const Ajv2020 = require("ajv/dist/2020").default;
const ajv = new Ajv2020({ strict: true, allErrors: true });

const rows = JSON.parse(readFileSync(file, "utf8"));
let failed = 0;
for (const row of rows) {
  let schema;
  try {
    schema = JSON.parse(row.parameters_json);
  } catch (e) {
    console.error(`${row.name}: parameters_json is not JSON: ${e.message}`);
    failed++;
    continue;
  }
  if (!ajv.validateSchema(schema)) {
    console.error(`${row.name}: ${ajv.errorsText(ajv.errors)}`);
    failed++;
    continue;
  }
  try {
    ajv.compile(schema);
  } catch (e) {
    console.error(`${row.name}: ${e.message}`);
    failed++;
  }
}
if (rows.length === 0) {
  console.error("no stored definitions");
  failed++;
}
console.log(`${rows.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
