/*
 * Pins the rules by which a next-hop destination is normalised, read from metadata and written
 * back to it. Reading goes from the metadata namespace to the layout of its struct and then to the
 * canonical form; writing canonicalises first and then builds the struct. Most structs here come
 * from JSON texts through StructFromJSON, and ExpectResult compares either the three fields or the
 * exact error text, so the wording of errors is part of what is tested.
 */
#include "policy/hop.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <optional>

namespace tarsel::hop {
namespace {

using google::protobuf::Struct;

// A text that fails to parse marks the test as failed but does not stop it; the struct is returned
// with whatever was read.
Struct StructFromJSON(const std::string& json) {
  Struct s;
  auto status = google::protobuf::util::JsonStringToMessage(json, &s);
  EXPECT_TRUE(status.ok()) << json << ": " << status.ToString();
  return s;
}

// Either the destination expected or the exact error text.
struct Want {
  // Decides which half counts: when set, the error text is ignored, otherwise the result must fail
  // with exactly that text.
  std::optional<Destination> dest;
  std::string error;
};
Want Ok(std::string service, std::string ns, std::string partition) {
  return Want{
      Destination{std::move(service), std::move(ns), std::move(partition)}, ""};
}
Want Fails(std::string error) { return Want{std::nullopt, std::move(error)}; }

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, so
// table loops go on to the next case, and the result is not read through the wrong branch.
void ExpectResult(const Result<Destination>& got, const Want& want,
                  const std::string& label) {
  if (want.dest) {
    ASSERT_TRUE(got.ok()) << label << ": " << got.error().message();
    EXPECT_EQ(got->service, want.dest->service) << label;
    EXPECT_EQ(got->namespace_name, want.dest->namespace_name) << label;
    EXPECT_EQ(got->partition, want.dest->partition) << label;
  } else {
    ASSERT_FALSE(got.ok()) << label << ": unexpected success";
    EXPECT_EQ(got.error().message(), want.error) << label;
  }
}

const std::string kBadChars = "destination fields must not contain '/' or NUL";

TEST(HopCanonical, TrimsDefaultsAndRejects) {
  struct Case {
    Destination in;
    Want want;
  };
  // The strings holding NUL are built with a length; a plain literal "n\0s" would end at the NUL
  // and become "n". Service has no default, unlike namespace and partition, so white space alone
  // is an error there.
  const Case cases[] = {
      {{"  github ", "", ""}, Ok("github", "default", "default")},
      {{"github", " ns1\t", "p1"}, Ok("github", "ns1", "p1")},
      // Unicode white space counts: NBSP, ideographic space, NEL.
      {{"\u00a0svc\u3000", "\u0085", " \u2029 "},
       Ok("svc", "default", "default")},
      // Inner white space stays.
      {{"a b", "n s", "p"}, Ok("a b", "n s", "p")},
      {{"", "ns1", "p1"}, Fails("destination service is empty")},
      {{" \u2003 ", "", ""}, Fails("destination service is empty")},
      {{"a/b", "", ""}, Fails(kBadChars)},
      {{"svc", std::string("n\0s", 3), ""}, Fails(kBadChars)},
      {{"svc", "", "team/x"}, Fails(kBadChars)},
      {{std::string("svc\0", 4), "", ""}, Fails(kBadChars)},
  };
  for (const Case& c : cases) {
    ExpectResult(c.in.Canonical(), c.want,
                 "Canonical(" + Quote(c.in.service) + ", " +
                     Quote(c.in.namespace_name) + ", " + Quote(c.in.partition) +
                     ")");
  }
}

TEST(HopCanonical, DefaultValue) {
  // Trimming comes before the test for emptiness, which is how " \t\n" ends as the default rather
  // than as white space.
  EXPECT_EQ(DefaultValue(""), "default");
  EXPECT_EQ(DefaultValue(" \t\n"), "default");
  EXPECT_EQ(DefaultValue(" ns "), "ns");
}

TEST(HopDestinationFromStruct, LayoutIsStrict) {
  struct Case {
    std::string json;
    Want want;
  };
  // The checks run in this order: one top-level key, an object under it, no unknown fields, field
  // types, presence of the service, then the canonical rules. Key names are case-sensitive, so
  // "Service" is unknown. A namespace or partition may be left out, but an explicit null is a type
  // error.
  const Case cases[] = {
      {R"({"destination": {"service": "s"}})", Ok("s", "default", "default")},
      {R"({"destination": {"service": " s ", "namespace": " n ",
           "partition": ""}})",
       Ok("s", "n", "default")},
      {R"({"destination": {"service": "s"}, "extra": {}})",
       Fails("next-hop metadata must contain only destination")},
      {R"({})", Fails("next-hop metadata must contain only destination")},
      {R"({"dest": {"service": "s"}})",
       Fails("next-hop metadata destination is absent or invalid")},
      {R"({"destination": "s"})",
       Fails("next-hop metadata destination is absent or invalid")},
      {R"({"destination": null})",
       Fails("next-hop metadata destination is absent or invalid")},
      {R"({"destination": {"service": "s", "port": "80"}})",
       Fails("next-hop destination contains unknown field port")},
      // An unknown key is reported before a mistyped known one.
      {R"({"destination": {"service": 5, "Service": "s"}})",
       Fails("next-hop destination contains unknown field Service")},
      {R"({"destination": {"service": 5}})",
       Fails("next-hop destination service must be a string")},
      {R"({"destination": {"service": "s", "namespace": null}})",
       Fails("next-hop destination namespace must be a string")},
      {R"({"destination": {"service": "s", "partition": ["p"]}})",
       Fails("next-hop destination partition must be a string")},
      // Type errors are checked in the order service, namespace, partition.
      {R"({"destination": {"partition": true, "namespace": {}}})",
       Fails("next-hop destination namespace must be a string")},
      {R"({"destination": {"namespace": "n"}})",
       Fails("next-hop destination service is absent")},
      {R"({"destination": {}})",
       Fails("next-hop destination service is absent")},
      {R"({"destination": {"service": "  "}})",
       Fails("destination service is empty")},
      {R"({"destination": {"service": "s", "namespace": "a/b"}})",
       Fails(kBadChars)},
  };
  for (const Case& c : cases) {
    ExpectResult(DestinationFromStruct(StructFromJSON(c.json)), c.want, c.json);
  }
}

TEST(HopDestinationFromStruct, ValueWithoutKindIsNotAString) {
  Struct s;
  // Indexing creates the missing map entries, so the Value exists under its key but holds nothing.
  // A JSON null would set the null kind instead.
  auto& dest = *(*s.mutable_fields())["destination"].mutable_struct_value();
  (*dest.mutable_fields())["service"];  // a Value with no kind set
  ExpectResult(DestinationFromStruct(s),
               Fails("next-hop destination service must be a string"),
               "service without kind");
}

TEST(HopFromMetadata, FindsTheNamespace) {
  ExpectResult(FromMetadata(nullptr), Fails("next-hop metadata is absent"),
               "null");

  envoy::config::core::v3::Metadata md;
  (*md.mutable_filter_metadata())["other"] =
      StructFromJSON(R"({"destination": {"service": "s"}})");
  // A destination that would parse is of no use under another namespace: the lookup goes by the
  // exact key and does not fall back.
  ExpectResult(FromMetadata(md),
               Fails("next-hop metadata namespace "
                     "\"tarsel.oauth.next_hop\" is absent"),
               "other namespace only");

  (*md.mutable_filter_metadata())["tarsel.oauth.next_hop"];
  // Indexing the map was enough to create the entry, so the namespace is now found and the error
  // moves on to its empty contents.
  ExpectResult(FromMetadata(&md),
               Fails("next-hop metadata must contain only destination"),
               "empty struct");

  (*md.mutable_filter_metadata())["tarsel.oauth.next_hop"] = StructFromJSON(
      R"({"destination": {"service": "other", "namespace": "ns1",
          "partition": "p1"}})");
  ExpectResult(FromMetadata(md), Ok("other", "ns1", "p1"), "valid");
}

TEST(HopDynamicMetadata, CanonicalDestinationUnderTheNamespace) {
  auto got = DynamicMetadata(Destination{" github ", "", ""});
  ASSERT_TRUE(got.ok()) << got.error().message();
  Struct want = StructFromJSON(R"({"tarsel.oauth.next_hop": {"destination": {
      "service": "github", "namespace": "default", "partition": "default"}}})");
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want))
      << got->DebugString();

  // Written in place on an arena, over whatever the message held, the
  // serialised form reads back as the same metadata.
  google::protobuf::Arena arena;
  auto* on_arena = google::protobuf::Arena::CreateMessage<Struct>(&arena);
  *on_arena = StructFromJSON(R"({"stale": 1})");
  // This overload returns the error itself, so false means success. The old "stale" key must be
  // gone, or the comparison below would find an extra entry.
  ASSERT_FALSE(DynamicMetadata(Destination{"github", " ns1 ", "p1"}, on_arena));
  Struct parsed;
  ASSERT_TRUE(parsed.ParseFromString(on_arena->SerializeAsString()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      parsed, StructFromJSON(R"({"tarsel.oauth.next_hop": {"destination": {
      "service": "github", "namespace": "ns1", "partition": "p1"}}})")))
      << parsed.DebugString();
}

TEST(HopDynamicMetadata, Errors) {
  struct Case {
    Destination in;
    std::string error;
  };
  // The 0xFF byte passes the canonical rules, which object to an empty service, '/' and NUL; the
  // struct builder refuses it, hence the prefix on that message.
  const Case cases[] = {
      {{"", "ns", "p"}, "destination service is empty"},
      {{"a/b", "", ""}, kBadChars},
      {{"svc", "ns\xff", ""},
       "build destination metadata: invalid UTF-8 in string: \"ns\\xff\""},
  };
  for (const Case& c : cases) {
    auto got = DynamicMetadata(c.in);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
    // The in-place form fails alike and leaves its target as it was.
    Struct target = StructFromJSON(R"({"kept": "yes"})");
    EXPECT_EQ(DynamicMetadata(c.in, &target).message(), c.error);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
        target, StructFromJSON(R"({"kept": "yes"})")))
        << target.DebugString();
  }
  // The builder's error stays attached under the prefix.
  auto got = DynamicMetadata(Destination{"\xc3", "", ""});
  // 0xC3 opens a 2-byte character that is never completed. The cause holds the builder's own
  // message, without the prefix that the outer message puts before it.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().cause().message(),
            "invalid UTF-8 in string: \"\\xc3\"");
}

}  // namespace
}  // namespace tarsel::hop
