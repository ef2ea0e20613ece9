/*
 * Reads a YAML file through libyaml and turns its documents into protobuf Value trees, with
 * lookups that tolerate missing parts. LoadYaml runs the parser document by document and hands
 * each root to Convert, which recurses through sequences and mappings and leaves the typing of
 * leaves to Scalar. The lookups return pointers into a tree they do not own, so the vector from
 * LoadYaml must outlive them.
 */
#include "deploy/yaml_tree.h"

#include <yaml.h>

#include <cstdio>
#include <memory>
#include <regex>

namespace tarsel::testing {
namespace {

using google::protobuf::Value;

// YAML 1.1 plain scalars as the usual loaders type them.
void Scalar(const std::string& text, bool plain, Value* out) {
  // Decimal forms only, matched against the whole text: "1.", ".5" and "-2e3" are numbers, while
  // "0x10" and "1.2.3" stay strings.
  static const std::regex kNumber(
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (plain) {
    if (text == "true" || text == "True" || text == "TRUE") {
      out->set_bool_value(true);
      return;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
      out->set_bool_value(false);
      return;
    }
    // A key with nothing after its colon arrives as an empty plain scalar, so it becomes null, not
    // "".
    if (text.empty() || text == "~" || text == "null" || text == "Null") {
      out->set_null_value(google::protobuf::NULL_VALUE);
      return;
    }
    if (std::regex_match(text, kNumber)) {
      out->set_number_value(std::stod(text));
      return;
    }
  }
  // Quoted and block scalars skip the typing above: "8080" in quotes stays text.
  out->set_string_value(text);
}

void Convert(yaml_document_t* doc, yaml_node_t* node, Value* out, int depth) {
  // An alias resolves to the anchored node itself, so a node can contain itself; the depth limit
  // ends that recursion. Nodes past depth 64 are left as unset Values.
  if (node == nullptr || depth > 64) return;
  switch (node->type) {
    case YAML_SCALAR_NODE:
      Scalar(std::string(reinterpret_cast<char*>(node->data.scalar.value),
                         node->data.scalar.length),
             node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE, out);
      break;
    case YAML_SEQUENCE_NODE: {
      // Taken before the loop so that an empty sequence still becomes a list, not an unset Value.
      auto* list = out->mutable_list_value();
      for (yaml_node_item_t* i = node->data.sequence.items.start;
           i < node->data.sequence.items.top; ++i)
        Convert(doc, yaml_document_get_node(doc, *i), list->add_values(),
                depth + 1);
      break;
    }
    case YAML_MAPPING_NODE: {
      auto* fields = out->mutable_struct_value()->mutable_fields();
      for (yaml_node_pair_t* p = node->data.mapping.pairs.start;
           p < node->data.mapping.pairs.top; ++p) {
        yaml_node_t* key = yaml_document_get_node(doc, p->key);
        if (key == nullptr || key->type != YAML_SCALAR_NODE) continue;
        std::string name(reinterpret_cast<char*>(key->data.scalar.value),
                         key->data.scalar.length);
        // A repeated key reaches the same map entry, so a later scalar replaces an earlier one.
        Convert(doc, yaml_document_get_node(doc, p->value), &(*fields)[name],
                depth + 1);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

Result<std::vector<Value>> LoadYaml(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"),
                                             &std::fclose);
  if (!file) return Error::New("cannot open " + path);
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_file(&parser, file.get());
  std::vector<Value> docs;
  for (;;) {
    yaml_document_t doc;
    if (!yaml_parser_load(&parser, &doc)) {
      // Built before yaml_parser_delete, which clears the parser. The mark counts lines from zero,
      // hence the + 1.
      std::string msg = path + ":" +
                        std::to_string(parser.problem_mark.line + 1) + ": " +
                        (parser.problem ? parser.problem : "YAML error");
      yaml_parser_delete(&parser);
      return Error::New(msg);
    }
    yaml_node_t* root = yaml_document_get_root_node(&doc);
    // libyaml reports the end of the stream as a document without a root, so an empty file gives
    // an empty vector.
    if (root == nullptr) {
      yaml_document_delete(&doc);
      break;
    }
    Convert(&doc, root, &docs.emplace_back(), 0);
    yaml_document_delete(&doc);
  }
  yaml_parser_delete(&parser);
  return docs;
}

const google::protobuf::Value* Field(const google::protobuf::Value* v,
                                     const std::string& key) {
  if (v == nullptr || !v->has_struct_value()) return nullptr;
  const auto& f = v->struct_value().fields();
  auto it = f.find(key);
  return it == f.end() ? nullptr : &it->second;
}

const google::protobuf::Value* Path(const google::protobuf::Value* v,
                                    const std::vector<std::string>& keys) {
  // A missing member turns v into null, which Field passes on through the remaining keys. An empty
  // path returns v itself.
  for (const auto& k : keys) v = Field(v, k);
  return v;
}

std::string Str(const google::protobuf::Value* v) {
  return v != nullptr && v->has_string_value() ? v->string_value() : "";
}

std::vector<const google::protobuf::Value*> Items(
    const google::protobuf::Value* v) {
  std::vector<const google::protobuf::Value*> out;
  if (v == nullptr || !v->has_list_value()) return out;
  for (const auto& i : v->list_value().values()) out.push_back(&i);
  return out;
}

}  // namespace tarsel::testing
