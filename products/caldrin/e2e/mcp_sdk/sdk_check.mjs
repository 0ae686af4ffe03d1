// Drives the caldrin MCP endpoint with the official SDK over Streamable HTTP
// and prints what the end-to-end test asserts, as one JSON line.
//   node sdk_check.mjs <endpoint url> <authorization value>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [endpoint, authorization] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
  requestInit: { headers: { Authorization: authorization } },
});
const client = new Client({ name: "caldrin-e2e", version: "1.0.0" });
const out = {};
const text = (r) => JSON.parse(r.content[0].text);

await client.connect(transport);
out.server = client.getServerVersion();
out.tools = (await client.listTools()).tools.map((t) => t.name);
out.rows = text(await client.callTool({ name: "query_objects", arguments: { object_type: "order", limit: 2 } })).total;
const action = {
  action: "create_purchase_request",
  params: { product_id: 1, quantity: 3 },
  idempotency_key: "sdk-e2e-key-1",
};
const first = text(await client.callTool({ name: "execute_action", arguments: action }));
const again = text(await client.callTool({ name: "execute_action", arguments: action }));
out.first = { key: first.idempotency_key, status: first.result.status };
out.again = { key: again.idempotency_key, status: again.result.status };
try {
  await client.callTool({ name: "get_metric", arguments: {} });
  out.metric_error = null;
} catch (e) {
  out.metric_error = e.code ?? String(e);
}
await client.close();
console.log(JSON.stringify(out));
