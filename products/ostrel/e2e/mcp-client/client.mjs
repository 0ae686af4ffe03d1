// Drives the local tool endpoint with the official MCP client over
// Streamable HTTP and prints what it saw as one JSON line.
//   node client.mjs <endpoint address>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const client = new Client({ name: "vantri-e2e", version: "1.0.0" });
await client.connect(new StreamableHTTPClientTransport(new URL(process.argv[2])));
const out = {
  server: client.getServerVersion(),
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools.map((t) => ({ name: t.name, required: t.inputSchema.required ?? [] })),
};
const listed = await client.callTool({ name: "datasource_list", arguments: { limit: 5 } });
out.call = { isError: listed.isError, result: JSON.parse(listed.content[0].text) };
try {
  await client.callTool({ name: "datasource_list", arguments: { limit: 0 } });
  out.refused = null;
} catch (e) {
  out.refused = { code: e.code, message: e.message, data: e.data ?? null };
}
await client.close();
console.log(JSON.stringify(out));
