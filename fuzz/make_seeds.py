#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into corpus/<target>/.

The seeds are committed; this script documents how the binary ones (the
serialized next-hop metadata, the chunking seed of the event-stream target)
were made and rebuilds them all when a format changes.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- protobuf wire encoding, just enough for Metadata and Struct ----------
def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def ld(field, payload):
    if isinstance(payload, str):
        payload = payload.encode()
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def value_string(s):
    return ld(3, s)


def value_struct(fields):
    return ld(5, struct_msg(fields))


def struct_msg(fields):
    # Struct.fields: map<string, Value> = 1
    return b"".join(ld(1, ld(1, k) + ld(2, v)) for k, v in fields.items())


def metadata(ns_struct_fields):
    # Metadata.filter_metadata: map<string, Struct> = 1
    return ld(1, ld(1, "tarsel.oauth.next_hop") +
              ld(2, struct_msg(ns_struct_fields)))


# ---- JSON record decoder --------------------------------------------------
put("json_decoder_fuzz", "all_kinds",
    '{"text":"h\\u00e9llo \\ud83d\\ude00","flag":true,"Flag":false,'
    '"count":-42,"maybeCount":9007199254740993,"ratio":1.5e-3,'
    '"maybeRatio":null,"raw":{"a":[1,2,{"b":null}]},'
    '"leaf":{"name":"x","flag":true,"count":1},"leaf":{"count":2},'
    '"maybeLeaf":{"NAME":"y"},"leaves":[{"name":"a"},{"name":"b"}],'
    '"names":["p","q"],"labels":{"k":"v","K":"w"}}')
put("json_decoder_fuzz", "mismatch", '{"count":"1","text":1}')
put("json_decoder_fuzz", "lone_surrogate", '{"text":"\\udc00\\ud800x"}')
put("json_decoder_fuzz", "deep", "[" * 64 + "]" * 64)
put("json_decoder_fuzz", "null", " null ")

# ---- MCP request bodies ---------------------------------------------------
put("mcp_body_fuzz", "tools_call",
    '{"jsonrpc":"2.0","id":7,"method":"tools/call",'
    '"params":{"name":"github__create_issue","arguments":{"title":"x"}}}')
put("mcp_body_fuzz", "string_id",
    '{"jsonrpc":"2.0","id":"req-\\u00e9","method":"initialize","params":{}}')
put("mcp_body_fuzz", "big_id",
    '{"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"}')
put("mcp_body_fuzz", "result",
    '{"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text",'
    '"text":"created"},{"type":"image","data":"AA=="}],"isError":false}}')
put("mcp_body_fuzz", "batch", '[{"jsonrpc":"2.0","method":"a"}]')

# ---- expected-headers documents: document, then path, destination,
# method and tool, NUL-separated ------------------------------------------
POLICY = ('{"paths":[{"path":"/mcp","headers":['
          '{"name":"x-mcp-method","exact":"tools/call"},'
          '{"name":"x-mcp-tool","regex":"^create_","destinationName":"GitHub"},'
          '{"name":"x-mcp-hitl","present":true}]}]}')
put("expected_headers_fuzz", "hitl",
    POLICY + "\0/mcp\0github\0tools/call\0create_issue")
put("expected_headers_fuzz", "alternates",
    '{"Paths":[{"Path":"","Headers":[{"Name":" X-MCP-Tool ",'
    '"Regex":"(a|b)*c{2,5}","Present":true},{"Name":"x-mcp-hitl",'
    '"Present":true}]}]}\0/any\0\0tools/call\0abcc')
put("expected_headers_fuzz", "bad_regex",
    '{"paths":[{"headers":[{"name":"x-mcp-tool","regex":"(unclosed"}]}]}'
    "\0/\0\0\0")

# ---- observability documents ----------------------------------------------
put("observability_config_fuzz", "full",
    '{"Metrics":{"Enabled":true,"Prometheus":{"Port":9106},'
    '"OTLP":{"Endpoint":"collector:4317","Insecure":true}},'
    '"Tracing":{"Enabled":true,"SampleRatio":0.25,"CaptureContent":true,'
    '"OTLP":{"Endpoint":"[::1]:4317"}}}')
put("observability_config_fuzz", "bad_port",
    '{"metrics":{"prometheus":{"port":70000}}}')
put("observability_config_fuzz", "hostport", "[fe80::1%eth0]:4317")

# ---- next-hop metadata: a serialized Metadata (last byte even), or three
# member texts (last byte odd) --------------------------------------------
dest = {"service": value_string("github"), "namespace": value_string(" ns "),
        "partition": value_string("")}
put("hop_fuzz", "metadata",
    metadata({"destination": value_struct(dest)}) + b"\0")
put("hop_fuzz", "extra_key",
    metadata({"destination": value_struct({"service": value_string("a")}),
              "other": value_string("b")}) + b"\0")
put("hop_fuzz", "canonical", "\u2003svc\u2003\\ns\\part\x01")

# ---- route selector: text form (last byte 0), Struct (1), request (2) -----
put("route_selector_fuzz", "text_a2a",
    'filter_metadata { key: "tarsel.ai.observation" value { fields { key: '
    '"protocol" value { string_value: "a2a" } } fields { key: "version" '
    'value { string_value: "1.0" } } } }\0')
put("route_selector_fuzz", "text_typed",
    'filter_metadata { key: "tarsel.ai.observation" value { fields { key: '
    '"protocol" value { string_value: "rest" } } } } typed_filter_metadata '
    '{ key: "x" value { [type.googleapis.com/unknown.Type] { a: 1 } } }\0')
put("route_selector_fuzz", "struct_mcp",
    struct_msg({"filter_metadata": value_struct({
        "tarsel.ai.observation": value_struct(
            {"protocol": value_string("mcp")})})}) + b"\1")

# ---- event streams: four bytes seeding the cuts, then the body ------------
SEED = struct.pack("<I", 0x9E3779B9)
put("event_stream_fuzz", "progress_then_result", SEED +
    b": keep-alive\r\n\r\nevent: message\r\ndata: {\"method\":\"notifications/"
    b"progress\"}\r\n\r\ndata: {\"jsonrpc\":\"2.0\",\r\ndata: \"id\":7,\"result\":{}}"
    b"\r\n\r\n")
put("event_stream_fuzz", "bom_cr_only",
    SEED + b"\xef\xbb\xbfid: 1\rretry: 5\rdata:x\r\rdata: y")
put("event_stream_fuzz", "nul_id", SEED + b"id: a\0b\n\nevent: e\n\n")

# ---- streams: the text form of stream_input.h -----------------------------
CALL = ('{"jsonrpc":"2.0","id":7,"method":"tools/call",'
        '"params":{"name":"github__create_issue","arguments":{"t":"x"}}}')
MCP = ("@policy\n" + POLICY + "\n@hop\ngithub\nteam\n\n"
       "@H\n:method=POST\n:path=/mcp?x=1\ncontent-type=application/json\n"
       "x-mcp-hitl=yes\ntraceparent=00-0af7651916cd43dd8448eb211c80319c-"
       "b7ad6b7169203331-01\n"
       "@B end\n" + CALL + "\n"
       "@h\n:status=200\ncontent-type=text/event-stream\n"
       "@b\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
       "@b end\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":"
       "[{\"type\":\"text\",\"text\":\"ok\"}],\"isError\":true}}\n\n")
A2A = ("@route a2a 1.0\n"
       "@H\n:method=POST\n:path=/a2a\ncontent-type=application/json\n"
       "@B end\n{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"SendMessage\","
       "\"params\":{\"message\":{\"messageId\":\"m1\",\"role\":\"ROLE_USER\","
       "\"parts\":[{\"text\":\"hi\"}]}}}\n"
       "@h\n:status=200\ncontent-type=application/json\n"
       "@b end\n{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{\"task\":{\"id\":"
       "\"t1\",\"status\":{\"state\":\"TASK_STATE_FAILED\"},\"metadata\":"
       "{\"_mesh\":{\"agent\":\"peer\"}}}}}\n")
A2A_02 = ("@route a2a 0.2\n@H\n:method=POST\n:path=/\n"
          "@B end\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"message/stream\","
          "\"params\":{\"message\":{\"role\":\"user\",\"parts\":[]}}}\n"
          "@h\n:status=200\ncontent-type=text/event-stream\n"
          "@b end\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"kind\":"
          "\"message\",\"role\":\"agent\",\"parts\":[]}}\n\n@cancel\n")
REST = ("@route rest\n@H\n:method=PUT\n:path=/items/1\n"
        "@B\n{\"a\":\n@B end\n1}\n"
        "@h\n:status=503\ncontent-type=application/json\ncontent-encoding=gzip\n"
        "@b end\n\x1f\x8b\n@t\ngrpc-status=0\n@fail\n")
DENY = ("@hop\nbad/service\n\n\n@H\n:method=POST\n:path=/mcp\n"
        "@B end\n" + CALL + "\n@none\n")
for target in ("observation_fuzz", "stream_fuzz"):
    put(target, "mcp_sse", MCP)
    put(target, "a2a_task", A2A)
    put(target, "a2a_stream", A2A_02)
    put(target, "rest", REST)
    put(target, "deny", DENY)
