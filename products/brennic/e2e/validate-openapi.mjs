// Checks brennic's served API document with the OpenAPI validator that the
// documentation page's tooling pins (@apidevtools/swagger-parser).
//   node validate-openapi.mjs OPENAPI_JSON NODE_MODULES
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [file, modules] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(modules), "index.js"));
const SwaggerParser = require("@apidevtools/swagger-parser");

const doc = JSON.parse(fs.readFileSync(file, "utf8"));
const api = await SwaggerParser.validate(structuredClone(doc));
assert.equal(api.openapi, "3.0.3");
// Eleven operations; the graph mapping path holds two of them.
assert.equal(Object.keys(doc.paths).length, 10);
const ops = Object.values(doc.paths).reduce((n, item) => n + Object.keys(item).length, 0);
assert.equal(ops, 11);
for (const item of Object.values(doc.paths))
  for (const op of Object.values(item))
    assert.deepEqual(Object.keys(op.responses).sort(), ["200", "400", "401", "403", "404", "500"]);
// The validator itself refuses a broken copy.
doc.paths["/auth/login"].post.responses["200"].content["application/json"].schema = { $ref: "#/components/schemas/Nope" };
await assert.rejects(SwaggerParser.validate(doc));
console.log("ok");
