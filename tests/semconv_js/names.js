// Prints the OpenTelemetry names the gateway's MCP conventions use, one
// "CONSTANT=value" line each, read from the conventions' own package so that
// the tests never restate them. Exits 1 when the package lacks one.
'use strict';
const inc = require('@opentelemetry/semantic-conventions/incubating');
const wanted = [
  'ATTR_MCP_METHOD_NAME', 'ATTR_MCP_PROTOCOL_VERSION', 'ATTR_MCP_SESSION_ID',
  'ATTR_MCP_RESOURCE_URI', 'ATTR_JSONRPC_REQUEST_ID',
  'ATTR_JSONRPC_PROTOCOL_VERSION', 'ATTR_GEN_AI_TOOL_NAME',
  'ATTR_GEN_AI_PROMPT_NAME', 'ATTR_GEN_AI_OPERATION_NAME',
  'GEN_AI_OPERATION_NAME_VALUE_EXECUTE_TOOL', 'ATTR_RPC_RESPONSE_STATUS_CODE',
  'ATTR_ERROR_TYPE', 'ATTR_NETWORK_TRANSPORT', 'NETWORK_TRANSPORT_VALUE_TCP',
  'ATTR_NETWORK_PROTOCOL_NAME', 'ATTR_SERVER_ADDRESS', 'ATTR_SERVER_PORT',
  'METRIC_MCP_SERVER_OPERATION_DURATION',
];
let missing = false;
for (const name of wanted) {
  if (typeof inc[name] !== 'string') {
    console.error(`missing ${name}`);
    missing = true;
    continue;
  }
  console.log(`${name}=${inc[name]}`);
}
process.exit(missing ? 1 : 0);
