/*
 * Checks that Node and Text values keep their content through copies, moves and growth, and that a
 * read as another kind gives an empty or zero value. Marks and kind must survive when a mapping's
 * entries are taken out and put back.
 */
#include "decode/node.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

using decode::Entry;
using decode::Kind;
using decode::Node;

TEST(NodeValue, TextsOfEveryLengthReadBack) {
  // Short texts stand in place, longer ones in a block of their own.
  for (std::size_t length : {0u, 1u, 11u, 12u, 13u, 15u, 16u, 17u, 1000u}) {
    std::string text(length, 'x');
    // A distinct last byte makes a text that lost or shifted its end compare unequal.
    if (length > 0) text.back() = 'y';
    Node n = Node::string(text);
    EXPECT_EQ(n.text(), text) << length;
    Node copy = n;
    Node moved = std::move(n);
    EXPECT_EQ(copy.text(), text) << length;
    EXPECT_EQ(moved.text(), text) << length;
    decode::Text key(text);
    decode::Text key_copy = key;
    decode::Text key_moved = std::move(key);
    EXPECT_EQ(key_copy, text) << length;
    EXPECT_EQ(key_moved.view(), text) << length;
  }
}

// A float read as unsigned gives 0, and a string has no items: a mismatched read is defined and
// does not fail.
TEST(NodeValue, ScalarsReadOnlyAsTheirKind) {
  EXPECT_EQ(Node::integer(-5).signed_value(), -5);
  EXPECT_TRUE(Node::integer(-5).negative);
  EXPECT_EQ(Node::integer(7).unsigned_value(), 7u);
  EXPECT_EQ(Node::unsigned_integer(UINT64_MAX).unsigned_value(), UINT64_MAX);
  EXPECT_EQ(Node::floating(1.5).number(), 1.5);
  EXPECT_EQ(Node::floating(1.5).unsigned_value(), 0u);
  EXPECT_TRUE(Node::string("a").items().empty());
  EXPECT_TRUE(Node::sequence({Node::null()}).entries().empty());
  EXPECT_EQ(Node::sequence({Node::null()}).text(), "");
}

TEST(NodeValue, ChildrenGrowCopyAndReshape) {
  Node list = Node::sequence();
  for (int i = 0; i < 100; ++i) list.push_back(Node::integer(i));
  ASSERT_EQ(list.items().size(), 100u);
  EXPECT_EQ(list.items()[99].unsigned_value(), 99u);

  Node map = Node::mapping();
  map.start = {1, 0};
  map.end = {3, 1};
  map.add({.key = "a", .value = list});
  map.add({.key = "a long key of more than twelve bytes", .value = Node::string("v")});
  map.add({.key = "b", .value = Node::null()});
  Node copy = map;
  // Overwriting the original shows that the copy holds its own children.
  map = Node::null();
  ASSERT_EQ(copy.entries().size(), 3u);
  EXPECT_EQ(copy.entries()[0].value.items().size(), 100u);
  EXPECT_EQ(copy.entries()[1].key, "a long key of more than twelve bytes");

  // Taking the entries leaves an empty mapping with its marks; after the first is erased, "b"
  // moves from index 2 to 1.
  auto entries = copy.take_entries();
  EXPECT_EQ(copy.kind, Kind::Mapping);
  EXPECT_TRUE(copy.entries().empty());
  entries.erase(entries.begin());
  copy.set_entries(std::move(entries));
  ASSERT_EQ(copy.entries().size(), 2u);
  EXPECT_EQ(copy.entries()[1].key, "b");
  EXPECT_EQ(copy.start, (decode::Mark{1, 0}));
  EXPECT_EQ(copy.end, (decode::Mark{3, 1}));
  EXPECT_TRUE(copy.intact());
}

}  // namespace
