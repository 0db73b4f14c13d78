// Drives `vorla mcp` with the official MCP TypeScript SDK's stdio client and
// prints what the server answered as one JSON object on standard output.
// Usage: node client.mjs <path of vorla>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [vorla] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: vorla,
  args: ["mcp"],
  env: process.env,
  stderr: "inherit",
});
const client = new Client({ name: "vorla-sdk-test", version: "1.0.0" });

// connect() sends initialize, checks the answer and sends the initialized notification.
await client.connect(transport);
await client.ping();
const tools = await client.listTools();
const resources = await client.listResources();
const playbook = await client.readResource({ uri: "vorla://docs/playbook" });
const logs = await client.callTool({ name: "vorla_logs", arguments: {} });
// A JavaScript text may hold a lone surrogate, which JSON.stringify writes
// as the escape "\ud800": the answer must still come back to this call.
let lone;
try {
  lone = await client.callTool({ name: "vorla_check", arguments: { file: "a\ud800.yml" } }, undefined, { timeout: 10000 });
} catch (error) {
  lone = { code: error.code, message: error.message };
}
await client.close();

console.log(JSON.stringify({
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
  tools: tools.tools.map((tool) => tool.name),
  resources: resources.resources.map((resource) => resource.uri),
  playbook: playbook.contents,
  logs,
  lone,
}));
