// Checks bills of materials with ajv: CycloneDX documents against the
// CycloneDX 1.5 JSON schema that @cyclonedx/cyclonedx-library ships, SPDX
// documents against spdx-2.3-required.schema.json (this folder).
//   node validate.mjs NODE_MODULES FILE...
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [modules, ...files] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(modules), "noop.js"));
const Ajv = require("ajv").default;
const addFormats = require("ajv-formats").default;
const here = path.dirname(fileURLToPath(import.meta.url));
const schemaDir = path.join(path.resolve(modules), "@cyclonedx/cyclonedx-library/res/schema");
const read = (file) => JSON.parse(readFileSync(file, "utf8"));

const ajv = new Ajv({ strict: false, allErrors: true });
addFormats(ajv);
// Formats that ajv-formats does not know, left unchecked (our documents
// hold none of them).
ajv.addFormat("iri-reference", true);
ajv.addFormat("idn-email", true);
// The 1.5 schema refers to its neighbours by their file names.
for (const name of ["spdx.SNAPSHOT.schema.json", "jsf-0.82.SNAPSHOT.schema.json"]) {
  ajv.addSchema({ ...read(path.join(schemaDir, name)), $id: `http://cyclonedx.org/schema/${name}` });
}
const cyclonedx = ajv.compile(read(path.join(schemaDir, "bom-1.5.SNAPSHOT.schema.json")));
const spdx = ajv.compile(read(path.join(here, "spdx-2.3-required.schema.json")));

let passed = 0;
let failed = 0;
for (const file of files) {
  const doc = read(file);
  const check = doc.bomFormat === "CycloneDX" ? cyclonedx : doc.spdxVersion ? spdx : null;
  if (!check) {
    console.error(`${file}: neither CycloneDX nor SPDX`);
    failed++;
  } else if (check(doc)) {
    passed++;
  } else {
    console.error(`${file}: ${ajv.errorsText(check.errors)}`);
    failed++;
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
