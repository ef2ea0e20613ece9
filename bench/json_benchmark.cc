// The JSON record decoder on a realistic 314-byte tools/call body, decoded
// into the shape the phase handler reads (the handler's own shape is private
// to src/mcp, so an equal one is declared here), and the bare syntax check.
#include <benchmark/benchmark.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <string>

#include "core/json/decoder.h"
#include "core/utf8.h"

namespace {

using namespace tarsel;

struct mcpParams {
  std::string Name;
};
struct mcpRequest {
  std::string JSONRPC;
  std::string Method;
  std::string ID;
  mcpParams Params;
};

const json::Shape<mcpParams> kParamsShape{
    json::String("name", &mcpParams::Name)};
const json::Shape<mcpRequest> kRequestShape{
    json::String("jsonrpc", &mcpRequest::JSONRPC),
    json::String("method", &mcpRequest::Method),
    json::Raw("id", &mcpRequest::ID),
    json::Object("params", &mcpRequest::Params, kParamsShape),
};

// The decoder as it stood on RapidJSON's SAX reader (which refuses lone
// surrogate escapes and numbers beyond the double range), kept here only for
// side-by-side runs against the current one.
namespace rapidjson_baseline {

const char* KindName(rapidjson::Type t) {
  switch (t) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "boolean";
    case rapidjson::kObjectType:
      return "object";
    case rapidjson::kArrayType:
      return "array";
    case rapidjson::kStringType:
      return "string";
    case rapidjson::kNumberType:
      return "number";
  }
  return "value";
}

// Event handler that routes each JSON value to the field expecting it.
class Handler {
 public:
  Handler(std::string_view text, const rapidjson::MemoryStream* is,
          const json::Field* root, void* slot)
      : text_(text), is_(is) {
    next_ = Target{root, slot};
  }

  bool Null() {
    return Scalar(rapidjson::kNullType, [&](const Target& t) {
      t.field->Null(t.slot);
      return true;
    });
  }
  bool Bool(bool b) {
    return Scalar(b ? rapidjson::kTrueType : rapidjson::kFalseType,
                  [&](const Target& t) { return t.field->Bool(t.slot, b); });
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(rapidjson::kNumberType, [&](const Target& t) {
      return t.field->Number(t.slot, std::string_view(s, n));
    });
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(rapidjson::kStringType, [&](const Target& t) {
      return t.field->String(t.slot,
                             tarsel::utf8::Sanitize(std::string_view(s, n)));
    });
  }
  // Unused with kParseNumbersAsStringsFlag, but required by the interface.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool StartObject() { return StartContainer(rapidjson::kObjectType); }
  bool StartArray() { return StartContainer(rapidjson::kArrayType); }
  bool EndObject(rapidjson::SizeType) { return EndContainer(); }
  bool EndArray(rapidjson::SizeType) { return EndContainer(); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    Frame& f = frames_.back();
    MarkEnd();
    if (f.kind != Frame::kObject) return true;  // inside a skipped value
    std::string key = tarsel::utf8::Sanitize(std::string_view(s, n));
    const json::Field* field = nullptr;
    void* slot = nullptr;
    if (f.desc->Lookup(key, f.target, &field, &slot)) {
      next_ = Target{field, slot};
    } else {
      next_ = Target{nullptr, nullptr};
    }
    last_key_ = std::move(key);
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  struct Target {
    const json::Field* field = nullptr;  // null: skip the value
    void* slot = nullptr;
  };
  struct Frame {
    enum Kind { kObject, kArray, kSkip, kRaw } kind;
    const json::ObjectDesc* desc = nullptr;  // kObject
    void* target = nullptr;     // kObject: record; kArray: the list
    json::ArrayTarget array{};  // kArray
    Target raw{};               // kRaw
    size_t raw_start = 0;       // kRaw
    int depth = 0;              // kSkip, kRaw: open containers
  };

  bool Skipping() const {
    return !frames_.empty() && (frames_.back().kind == Frame::kSkip ||
                                frames_.back().kind == Frame::kRaw);
  }

  // The field that receives the value that starts now.
  Target Take() {
    if (!frames_.empty() && frames_.back().kind == Frame::kArray) {
      json::ArrayTarget& a = frames_.back().array;
      return Target{a.element, a.append(a.array)};
    }
    Target t = next_;
    next_ = Target{};
    return t;
  }

  // Offset of the first byte of the value that ends at the current position:
  // skip white space and the separator after the previous token.
  size_t ValueStart() const {
    size_t p = last_end_;
    while (p < text_.size()) {
      char c = text_[p];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' ||
          c == ':') {
        ++p;
      } else {
        break;
      }
    }
    return p;
  }
  void MarkEnd() { last_end_ = is_->Tell(); }

  template <typename Apply>
  bool Scalar(rapidjson::Type kind, Apply apply) {
    if (Skipping()) {
      MarkEnd();
      return true;
    }
    Target t = Take();
    bool ok = true;
    if (t.field != nullptr) {
      if (t.field->WantsRaw() && kind != rapidjson::kNullType) {
        size_t start = ValueStart();
        t.field->Raw(t.slot, text_.substr(start, is_->Tell() - start));
      } else {
        ok = apply(t);
      }
      if (!ok) Mismatch(kind, *t.field);
    }
    MarkEnd();
    return ok;
  }

  // The iterative reader reports a bracket before consuming it.
  void MarkAfterBracket() { last_end_ = is_->Tell() + 1; }

  bool StartContainer(rapidjson::Type kind) {
    size_t start = is_->Tell();  // the opening bracket
    if (Skipping()) {
      ++frames_.back().depth;
      MarkAfterBracket();
      return true;
    }
    Target t = Take();
    MarkAfterBracket();
    Frame f;
    if (t.field == nullptr) {
      f.kind = Frame::kSkip;
      f.depth = 1;
    } else if (t.field->WantsRaw()) {
      f.kind = Frame::kRaw;
      f.depth = 1;
      f.raw = t;
      f.raw_start = start;
    } else if (kind == rapidjson::kObjectType) {
      json::ObjectTarget o{};
      if (!t.field->Object(t.slot, &o)) return Mismatch(kind, *t.field);
      f.kind = Frame::kObject;
      f.desc = o.desc;
      f.target = o.target;
    } else {
      if (!t.field->Array(t.slot, &f.array)) return Mismatch(kind, *t.field);
      f.kind = Frame::kArray;
    }
    frames_.push_back(f);
    return true;
  }

  bool EndContainer() {
    MarkAfterBracket();
    Frame& f = frames_.back();
    if (f.kind == Frame::kSkip || f.kind == Frame::kRaw) {
      if (--f.depth > 0) return true;
      if (f.kind == Frame::kRaw) {
        f.raw.field->Raw(f.raw.slot,
                         text_.substr(f.raw_start, last_end_ - f.raw_start));
      }
    }
    frames_.pop_back();
    return true;
  }

  bool Mismatch(rapidjson::Type kind, const json::Field& field) {
    error_ = "json: cannot decode ";
    error_ += KindName(kind);
    error_ += " as ";
    error_ += field.expected();
    if (!last_key_.empty()) {
      error_ += " (member ";
      error_ += Quote(last_key_);
      error_ += ')';
    }
    return false;
  }

  std::string_view text_;
  const rapidjson::MemoryStream* is_;
  Target next_;
  std::vector<Frame> frames_;
  size_t last_end_ = 0;
  std::string last_key_;
  std::string error_;
};

constexpr unsigned kFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

Error SyntaxError(const rapidjson::ParseResult& r) {
  std::string text = "json: ";
  text += rapidjson::GetParseError_En(r.Code());
  text += " (offset ";
  text += std::to_string(r.Offset());
  text += ')';
  return Error::New(std::move(text));
}

Error DecodeValue(std::string_view text, const json::Field& field, void* slot) {
  rapidjson::MemoryStream is(text.data(), text.size());
  Handler h(text, &is, &field, slot);
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, h);
  if (r.IsError()) {
    if (r.Code() == rapidjson::kParseErrorTermination && !h.error().empty())
      return Error::New(h.error());
    return SyntaxError(r);
  }
  // The stream reports end of input at a NUL byte; anything left after the
  // value means the input was not one value with only white space around it.
  if (is.Tell() != text.size())
    return Error::New("json: invalid character after top-level value");
  return Error();
}

class NullHandler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {};

bool Valid(std::string_view text) {
  rapidjson::MemoryStream is(text.data(), text.size());
  NullHandler h;
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, h);
  return !r.IsError() && is.Tell() == text.size();
}

template <typename T>
Error Decode(std::string_view text, const json::Shape<T>& shape, T& out) {
  json::ObjectField<T> root(&shape);
  T tmp{};
  Error err = rapidjson_baseline::DecodeValue(text, root, &tmp);
  if (err) return err;
  out = std::move(tmp);
  return Error();
}

}  // namespace rapidjson_baseline

const std::string& ToolsCall() {
  static const std::string body =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":)"
      R"("github__create_issue","arguments":{"owner":"tarsel","repo":"gateway",)"
      R"("title":"Stamped headers are missing on retries","body":"When the )"
      R"(upstream retries a tools/call the stamped method header is absent )"
      R"(on the second attempt.","labels":["bug","p2"]}}})";
  return body;
}

void BM_DecodeToolsCall(benchmark::State& state) {
  const std::string& body = ToolsCall();
  state.SetLabel(std::to_string(body.size()) + " bytes");
  for (auto _ : state) {
    mcpRequest req;
    Error err = json::Decode(body, kRequestShape, req);
    if (err || req.Params.Name != "github__create_issue")
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeToolsCall);

void BM_ValidToolsCall(benchmark::State& state) {
  const std::string& body = ToolsCall();
  state.SetLabel(std::to_string(body.size()) + " bytes");
  for (auto _ : state) {
    bool ok = json::Valid(body);
    if (!ok) state.SkipWithError("not valid");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ValidToolsCall);

void BM_DecodeToolsCallRapidJSON(benchmark::State& state) {
  const std::string& body = ToolsCall();
  state.SetLabel(std::to_string(body.size()) + " bytes");
  for (auto _ : state) {
    mcpRequest req;
    Error err = rapidjson_baseline::Decode(body, kRequestShape, req);
    if (err || req.Params.Name != "github__create_issue")
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeToolsCallRapidJSON);

void BM_ValidToolsCallRapidJSON(benchmark::State& state) {
  const std::string& body = ToolsCall();
  state.SetLabel(std::to_string(body.size()) + " bytes");
  for (auto _ : state) {
    bool ok = rapidjson_baseline::Valid(body);
    if (!ok) state.SkipWithError("not valid");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ValidToolsCallRapidJSON);

}  // namespace

BENCHMARK_MAIN();
