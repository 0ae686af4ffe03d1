// Checks what ostrel_docs_dump wrote: the API document against the OpenAPI
// 3.0 schema and rules (@apidevtools/swagger-parser), the page's references
// to the viewer files it serves, and the page script's list and toggle.
//   node validate-docs.mjs OUT_DIR NODE_MODULES
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import vm from "node:vm";

const [out, modules] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(modules), "index.js"));
const SwaggerParser = require("@apidevtools/swagger-parser");
const dist = path.join(modules, "swagger-ui-dist");

let passed = 0;
let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n  ${String(e && e.stack ? e.stack : e).split("\n").join("\n  ")}`);
  }
}

const read = (f) => fs.readFileSync(path.join(out, f));
const answers = JSON.parse(read("answers.json"));

await check("the served document is valid OpenAPI 3.0", async () => {
  assert.equal(answers["/api/docs"].status, 200);
  assert.match(answers["/api/docs"].content_type, /^application\/json/);
  const doc = JSON.parse(read("openapi.json"));
  const api = await SwaggerParser.validate(structuredClone(doc));
  assert.equal(api.openapi, "3.0.3");
  const ops = Object.values(doc.paths).reduce((n, item) => n + Object.keys(item).length, 0);
  assert.equal(Object.keys(doc.paths).length, 71);
  assert.equal(ops, 95);
});

await check("the validator refuses a broken copy", async () => {
  const doc = JSON.parse(read("openapi.json"));
  doc.paths["/me"].get.responses["200"].content["application/json"].schema = { $ref: "#/components/schemas/Nope" };
  await assert.rejects(SwaggerParser.validate(doc));
});

await check("the page loads the pinned viewer files it serves", () => {
  const pkg = JSON.parse(fs.readFileSync(path.join(dist, "package.json"), "utf8"));
  assert.match(pkg.version, /^5\./);
  const page = read("page.html").toString("utf8");
  assert.equal(answers["/api/docs/ui"].status, 200);
  assert.equal(answers["/api/docs/ui"].content_type, "text/html; charset=utf-8");
  assert.match(page, /<link rel="stylesheet" href="\/api\/docs\/ui\/assets\/swagger-ui\.css">/);
  assert.match(page, /<script src="\/api\/docs\/ui\/assets\/swagger-ui-bundle\.js"><\/script>/);
  assert.doesNotMatch(page, /https?:\/\//);
  for (const f of ["swagger-ui.css", "swagger-ui-bundle.js"]) {
    const answer = answers[`/api/docs/ui/assets/${f}`];
    assert.equal(answer.status, 200, f);
    assert.ok(read(f).equals(fs.readFileSync(path.join(dist, f))), `${f} differs from the package's file`);
  }
  assert.match(answers["/api/docs/ui/assets/swagger-ui.css"].content_type, /^text\/css/);
  assert.match(answers["/api/docs/ui/assets/swagger-ui-bundle.js"].content_type, /^text\/javascript/);
});

await check("assets are plain names of the one folder", () => {
  assert.equal(answers["/api/docs/ui/assets/package.json"].status, 200);
  for (const p of ["/api/docs/ui/assets/..%2Fswagger-ui-dist%2Fpackage.json", "/api/docs/ui/assets/.hidden",
                   "/api/docs/ui/assets/no-such-file.js"]) {
    assert.ok([400, 404].includes(answers[p].status), `${p}: ${answers[p].status}`);
  }
});

// A small document for the page's inline script.
function runPage(withViewer) {
  const page = read("page.html").toString("utf8");
  const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.equal(scripts.length, 1);
  const hidden = /<div id="swagger-section" style="display:none">/.test(page);
  const el = (id) => ({ id, style: {}, children: [], listeners: {},
    appendChild(c) { this.children.push(c); },
    addEventListener(t, fn) { this.listeners[t] = fn; } });
  const elements = { "api-list": el("api-list"), "swagger-section": el("swagger-section"),
                     "toggle-swagger": el("toggle-swagger"), "swagger-ui": el("swagger-ui") };
  elements["swagger-section"].style.display = hidden ? "none" : "";
  const started = [];
  const window = { listeners: {}, addEventListener(t, fn) { this.listeners[t] = fn; } };
  if (withViewer) window.SwaggerUIBundle = (opts) => started.push(opts);
  const document = { getElementById: (id) => elements[id], createElement: (tag) => el(tag) };
  vm.runInNewContext(scripts[0], { window, document });
  return { elements, window, started };
}

await check("the viewer section starts hidden and the link toggles it", () => {
  const { elements } = runPage(false);
  const section = elements["swagger-section"];
  const click = elements["toggle-swagger"].listeners.click;
  assert.equal(section.style.display, "none");
  let prevented = 0;
  click({ preventDefault: () => prevented++ });
  assert.equal(section.style.display, "block");
  click({ preventDefault: () => prevented++ });
  assert.equal(section.style.display, "none");
  assert.equal(prevented, 2);
});

await check("the viewer starts on /api/docs after load, and the page copes without it", () => {
  const withViewer = runPage(true);
  assert.equal(withViewer.started.length, 0);
  withViewer.window.listeners.load();
  assert.equal(JSON.stringify(withViewer.started), JSON.stringify([{ url: "/api/docs", dom_id: "#swagger-ui" }]));
  const without = runPage(false);
  without.window.listeners.load();  // no viewer script: nothing to start, no error
});

await check("the static list holds the 29 rows with coloured method badges", () => {
  const { elements } = runPage(false);
  const rows = elements["api-list"].children;
  assert.equal(rows.length, 29);
  const first = rows[0].children;
  assert.equal(first[0].children[0].className, "badge POST");
  assert.equal(first[1].textContent, "/auth/login");
  const methods = new Set(rows.map((r) => r.children[0].children[0].textContent));
  assert.deepEqual([...methods].sort(), ["DELETE", "GET", "POST", "PUT"]);
  const doc = JSON.parse(read("openapi.json"));
  for (const r of rows) {
    const [method, p] = [r.children[0].children[0].textContent, r.children[1].textContent];
    assert.ok(doc.paths[p] && doc.paths[p][method.toLowerCase()], `${method} ${p} is not documented`);
  }
  const page = read("page.html").toString("utf8");
  for (const m of ["GET", "POST", "PUT", "DELETE"]) assert.match(page, new RegExp(`\\.${m} \\{ background: #`));
});

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
