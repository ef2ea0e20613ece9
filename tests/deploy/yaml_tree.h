// YAML documents as google.protobuf.Value trees, typed the way Envoy and
// Kubernetes read YAML: a plain scalar that looks like a number, a boolean
// or null becomes one, a quoted scalar stays a string.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace tarsel::testing {

// Every document of the YAML file at `path`, or the parser's error.
Result<std::vector<google::protobuf::Value>> LoadYaml(const std::string& path);

// The member `key` of a struct value, or null when `v` is not a struct or
// has no such member.
const google::protobuf::Value* Field(const google::protobuf::Value* v,
                                     const std::string& key);
// Follows a path of member names ("a.b.c" as {"a", "b", "c"}).
const google::protobuf::Value* Path(const google::protobuf::Value* v,
                                    const std::vector<std::string>& keys);
// The string held by `v`, or "" for anything else.
std::string Str(const google::protobuf::Value* v);
// The elements of a list value (none for anything else).
std::vector<const google::protobuf::Value*> Items(
    const google::protobuf::Value* v);

}  // namespace tarsel::testing
