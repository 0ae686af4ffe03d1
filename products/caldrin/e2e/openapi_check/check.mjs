// Checks the API document and page of a running caldrin program: the
// document with two independent validators (@apidevtools/swagger-parser and
// `redocly lint` with its recommended rules, errors fail), every documented
// operation called once without a token (none may meet the router's
// not-found), and the page's scripts run in a vm.
//   node check.mjs BASE_URL
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import vm from "node:vm";

const base = process.argv[2];
const require = createRequire(import.meta.url);
const SwaggerParser = require("@apidevtools/swagger-parser");
const redocly = path.join(path.dirname(require.resolve("@redocly/cli/package.json")), "bin", "cli.js");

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

async function get(p) {
  const r = await fetch(base + p, { redirect: "manual" });
  return { status: r.status, type: r.headers.get("content-type"), text: await r.text() };
}

const docAnswer = await get("/api/docs");
const doc = JSON.parse(docAnswer.text);
const operations = [];
for (const [p, item] of Object.entries(doc.paths)) for (const m of Object.keys(item)) operations.push([m.toUpperCase(), p]);

await check("the document is served without a token, byte for byte the same", async () => {
  assert.equal(docAnswer.status, 200);
  assert.equal(docAnswer.type, "application/json; charset=utf-8");
  assert.equal((await get("/api/docs")).text, docAnswer.text);
  assert.ok(operations.length > 200, `${operations.length} operations`);
});

await check("swagger-parser validates the document", async () => {
  const api = await SwaggerParser.validate(structuredClone(doc));
  assert.equal(api.openapi, "3.0.3");
  const broken = structuredClone(doc);
  broken.paths["/me"].get.responses["200"].content["application/json"].schema = { $ref: "#/components/schemas/Nope" };
  await assert.rejects(SwaggerParser.validate(broken));
});

function lint(document) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "caldrin-openapi-"));
  try {
    const file = path.join(dir, "openapi.json");
    fs.writeFileSync(file, JSON.stringify(document));
    const r = spawnSync(process.execPath, [redocly, "lint", "--extends=recommended", "--format=json", file],
                        { encoding: "utf8", timeout: 120000 });
    const start = r.stdout.indexOf("{");
    const report = start >= 0 ? JSON.parse(r.stdout.slice(start)) : null;
    return { status: r.status, report, output: r.stdout + r.stderr };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

await check("redocly lint with the recommended rules finds no error", () => {
  const { status, report, output } = lint(doc);
  assert.ok(report, output);
  const errors = report.problems.filter((p) => p.severity === "error");
  assert.deepEqual(errors.map((p) => `${p.ruleId}: ${p.message}`), []);
  assert.equal(status, 0, output);
  const byRule = {};
  for (const p of report.problems) byRule[p.ruleId] = (byRule[p.ruleId] || 0) + 1;
  console.log(`  redocly warnings: ${JSON.stringify(byRule)}`);
  // The linter itself fails a broken copy.
  const broken = structuredClone(doc);
  delete broken.paths["/me"].get.responses;
  assert.notEqual(lint(broken).status, 0);
});

await check("every documented operation reaches a route", async () => {
  const missed = [];
  for (const [method, p] of operations) {
    const url = base + "/api/v1" + p.replace(/\{[^}]+\}/g, "1");
    const init = { method, redirect: "manual" };
    if (method === "POST" || method === "PUT") {
      init.body = "{}";
      init.headers = { "Content-Type": "application/json" };
    }
    const r = await fetch(url, init);
    const text = await r.text();
    if (r.status === 404 && text === "404 page not found") missed.push(`${method} ${p}`);
  }
  assert.deepEqual(missed, []);
  // The probe itself tells the router's not-found.
  const r = await fetch(base + "/api/v1/no-such-route");
  assert.equal(r.status, 404);
  assert.equal(await r.text(), "404 page not found");
});

// The operations the page has never listed.
const notOnPage = new Set([
  "GET /ontology/links", "GET /ontology/links/{id}", "GET /ontology/actions", "GET /ontology/actions/{id}",
  "PUT /metrics/entities/{id}", "DELETE /metrics/entities/{id}", "GET /quality/rules/{id}", "POST /quality/issues",
  "GET /quality/issues/{id}", "PUT /quality/issues/{id}", "DELETE /quality/issues/{id}", "GET /comments/{id}",
  "PUT /comments/{id}", "GET /cdc/watchers/{id}", "GET /notebooks/{id}", "PUT /notebooks/{id}",
  "DELETE /notebooks/{id}", "PUT /notebooks/{id}/cells/{cid}", "DELETE /notebooks/{id}/cells/{cid}",
  "GET /reports/{id}", "PUT /reports/{id}", "DELETE /reports/{id}", "GET /reports/{id}/runs",
  "GET /fusion/projects/{id}", "PUT /fusion/projects/{id}", "DELETE /fusion/projects/{id}",
  "GET /fusion/projects/{id}/runs", "GET /stream/rules/{id}", "PUT /stream/rules/{id}", "DELETE /stream/rules/{id}",
  "GET /marketplace/items", "POST /marketplace/items", "GET /marketplace/items/{id}", "PUT /marketplace/items/{id}",
  "DELETE /marketplace/items/{id}", "POST /marketplace/items/{id}/publish", "POST /marketplace/items/{id}/install",
  "GET /marketplace/items/{id}/installs", "GET /coderepo/repos", "POST /coderepo/repos", "GET /coderepo/repos/{id}",
  "PUT /coderepo/repos/{id}", "DELETE /coderepo/repos/{id}", "GET /coderepo/repos/{id}/files",
  "POST /coderepo/repos/{id}/files", "GET /coderepo/files/{id}", "PUT /coderepo/files/{id}",
  "DELETE /coderepo/files/{id}", "GET /coderepo/files/{id}/revisions", "POST /coderepo/macros/resolve",
  "GET /nexus/search",
]);

const pageAnswer = await get("/api/docs/ui");
const page = pageAnswer.text;

await check("the page loads the viewer files the program serves", async () => {
  assert.equal(pageAnswer.status, 200);
  assert.equal(pageAnswer.type, "text/html; charset=utf-8");
  assert.doesNotMatch(page, /https?:\/\//);
  assert.match(page, /<link rel="stylesheet" href="\/api\/docs\/ui\/assets\/swagger-ui\.css">/);
  assert.match(page, /<script src="\/api\/docs\/ui\/assets\/swagger-ui-bundle\.js"><\/script>/);
  const css = await get("/api/docs/ui/assets/swagger-ui.css");
  assert.equal(css.status, 200);
  assert.match(css.type, /^text\/css/);
  const bundle = await get("/api/docs/ui/assets/swagger-ui-bundle.js");
  assert.equal(bundle.status, 200);
  assert.match(bundle.text, /SwaggerUIBundle/);
  for (const p of ["/api/docs/ui/assets/..%2F..%2Fconfig.yaml", "/api/docs/ui/assets/.hidden"])
    assert.equal((await get(p)).status, 404, p);
});

// The page's inline scripts over a small document model.
function runPage(withViewer) {
  const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.equal(scripts.length, 2);
  const el = (id) => ({ id, style: {}, children: [], listeners: {}, className: "", textContent: "",
    appendChild(c) { this.children.push(c); },
    addEventListener(t, fn) { this.listeners[t] = fn; } });
  const elements = { routes: el("routes"), swagger: el("swagger"), "toggle-swagger": el("toggle-swagger"),
                     "swagger-ui": el("swagger-ui") };
  elements.swagger.style.display = /<div id="swagger" style="display:none">/.test(page) ? "none" : "";
  const started = [];
  const window = { listeners: {}, addEventListener(t, fn) { this.listeners[t] = fn; } };
  if (withViewer) window.SwaggerUIBundle = (opts) => { started.push(opts); return { viewer: true }; };
  const document = { getElementById: (id) => elements[id], createElement: (tag) => el(tag) };
  const context = vm.createContext({ window, document });
  for (const s of scripts) vm.runInContext(s, context);
  return { elements, window, started };
}

await check("the page's script fills the table with the served operations less the page's omissions", () => {
  const { elements } = runPage(false);
  const rows = elements.routes.children.map((tr) => {
    const [m, p, d] = tr.children;
    return { badge: m.children[0], path: p.children[0].textContent, text: d.textContent };
  });
  const expected = operations.map(([m, p]) => `${m} ${p}`).filter((k) => !notOnPage.has(k));
  assert.equal(rows.length, expected.length);
  assert.deepEqual(rows.map((r) => `${r.badge.textContent} ${r.path}`).sort(), [...expected].sort());
  for (const r of rows) {
    assert.equal(r.badge.className, `m m-${r.badge.textContent}`);
    assert.ok(r.text.length > 0);
  }
  assert.deepEqual(rows[0], { badge: rows[0].badge, path: "/auth/login", text: "登录，返回 JWT Token" });
  for (const m of ["GET", "POST", "PUT", "DELETE"]) assert.match(page, new RegExp(`\\.m-${m} \\{ background: #`));
  console.log(`  page rows: ${rows.length} of ${operations.length} operations`);
});

await check("the viewer section starts hidden and the link toggles it", () => {
  const { elements } = runPage(false);
  const click = elements["toggle-swagger"].listeners.click;
  assert.equal(elements.swagger.style.display, "none");
  let prevented = 0;
  click({ preventDefault: () => prevented++ });
  assert.equal(elements.swagger.style.display, "block");
  click({ preventDefault: () => prevented++ });
  assert.equal(elements.swagger.style.display, "none");
  assert.equal(prevented, 2);
});

await check("the viewer starts on /api/docs once loaded, and the page copes without it", () => {
  const withViewer = runPage(true);
  assert.equal(withViewer.started.length, 0);
  withViewer.window.listeners.load();
  assert.equal(JSON.stringify(withViewer.started), JSON.stringify([{ url: "/api/docs", dom_id: "#swagger-ui" }]));
  assert.deepEqual(withViewer.window.ui, { viewer: true });
  const without = runPage(false);
  without.window.listeners.load();
  assert.equal(without.window.ui, undefined);
});

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
