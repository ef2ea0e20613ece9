// A readable text form of one ext_proc stream, so that seed inputs can be
// written by hand and mutations keep their shape. Records begin with "@" at
// the start of a line; the first line of a record is its tag and arguments,
// the rest its payload:
//   @route a2a 1.0       selector of the first request (Struct form)
//   @policy              payload: expected-headers document
//   @hop                 payload: service, namespace, partition lines; put
//                        in the metadata context of the next message
//   @H [end]             request headers, payload lines "name=value"
//   @B [end]             request body chunk, payload: the bytes
//   @h [end] / @b [end]  response headers / response body chunk
//   @T / @t              request / response trailers
//   @raw                 payload: a serialized ProcessingRequest
//   @none                a request with no phase set
//   @cancel / @fail      how the stream ends (else it completes)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace tarsel::fuzz {

namespace ep = envoy::service::ext_proc::v3;

struct StreamInput {
  std::vector<ep::ProcessingRequest> requests;
  std::string policy;
  bool has_policy = false;
  enum class End { kComplete, kCanceled, kFailed } end = End::kComplete;
};

inline std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

inline void FillHeaders(std::string_view payload,
                        envoy::config::core::v3::HeaderMap* h) {
  for (std::string_view line : SplitLines(payload)) {
    size_t eq = line.find('=', line.empty() || line[0] != ':' ? 0 : 1);
    auto* hv = h->add_headers();
    hv->set_key(std::string(line.substr(0, eq)));
    if (eq != std::string_view::npos)
      hv->set_raw_value(std::string(line.substr(eq + 1)));
  }
}

inline StreamInput ParseStream(std::string_view in) {
  StreamInput out;
  std::vector<std::string_view> records;
  size_t at = in.empty() || in[0] != '@' ? in.find("\n@") : 0;
  while (at != std::string_view::npos) {
    if (in[at] == '\n') ++at;
    size_t next = in.find("\n@", at);
    records.push_back(in.substr(at + 1, next == std::string_view::npos
                                            ? std::string_view::npos
                                            : next - at - 1));
    at = next;
  }
  std::string route_protocol, route_version;
  bool route = false;
  envoy::config::core::v3::Metadata hop;
  bool has_hop = false;

  for (std::string_view rec : records) {
    size_t nl = rec.find('\n');
    std::string_view head = rec.substr(0, nl);
    std::string_view payload =
        nl == std::string_view::npos ? std::string_view() : rec.substr(nl + 1);
    size_t sp = head.find(' ');
    std::string_view tag = head.substr(0, sp);
    std::string_view args =
        sp == std::string_view::npos ? std::string_view() : head.substr(sp + 1);
    const bool end = args.find("end") != std::string_view::npos;

    if (tag == "route") {
      size_t vs = args.find(' ');
      route_protocol = std::string(args.substr(0, vs));
      route_version = vs == std::string_view::npos
                          ? std::string()
                          : std::string(args.substr(vs + 1));
      route = true;
      continue;
    }
    if (tag == "policy") {
      out.policy = std::string(payload);
      out.has_policy = true;
      continue;
    }
    if (tag == "hop") {
      auto lines = SplitLines(payload);
      lines.resize(3);
      auto& dest = (*(*hop.mutable_filter_metadata())["tarsel.oauth.next_hop"]
                         .mutable_fields())["destination"];
      auto* f = dest.mutable_struct_value()->mutable_fields();
      (*f)["service"].set_string_value(std::string(lines[0]));
      if (!lines[1].empty())
        (*f)["namespace"].set_string_value(std::string(lines[1]));
      if (!lines[2].empty())
        (*f)["partition"].set_string_value(std::string(lines[2]));
      has_hop = true;
      continue;
    }
    if (tag == "cancel") {
      out.end = StreamInput::End::kCanceled;
      continue;
    }
    if (tag == "fail") {
      out.end = StreamInput::End::kFailed;
      continue;
    }

    ep::ProcessingRequest req;
    if (tag == "H") {
      FillHeaders(payload, req.mutable_request_headers()->mutable_headers());
      req.mutable_request_headers()->set_end_of_stream(end);
    } else if (tag == "h") {
      FillHeaders(payload, req.mutable_response_headers()->mutable_headers());
      req.mutable_response_headers()->set_end_of_stream(end);
    } else if (tag == "B") {
      req.mutable_request_body()->set_body(std::string(payload));
      req.mutable_request_body()->set_end_of_stream(end);
    } else if (tag == "b") {
      req.mutable_response_body()->set_body(std::string(payload));
      req.mutable_response_body()->set_end_of_stream(end);
    } else if (tag == "T") {
      FillHeaders(payload, req.mutable_request_trailers()->mutable_trailers());
    } else if (tag == "t") {
      FillHeaders(payload, req.mutable_response_trailers()->mutable_trailers());
    } else if (tag == "raw") {
      if (!req.ParseFromString(std::string(payload))) continue;
    } else if (tag != "none") {
      continue;
    }
    out.requests.push_back(std::move(req));
    if (has_hop) {
      *out.requests.back().mutable_metadata_context() = hop;
      has_hop = false;
    }
  }

  if (route && !out.requests.empty()) {
    auto& attrs = *out.requests.front().mutable_attributes();
    auto& sel =
        (*(*attrs["xds.route_metadata"].mutable_fields())["filter_metadata"]
              .mutable_struct_value()
              ->mutable_fields())["tarsel.ai.observation"];
    auto* f = sel.mutable_struct_value()->mutable_fields();
    (*f)["protocol"].set_string_value(route_protocol);
    if (!route_version.empty()) (*f)["version"].set_string_value(route_version);
  }
  return out;
}

}  // namespace tarsel::fuzz
