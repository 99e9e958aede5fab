/*
 * Builds the tree from the inside out. Open collections wait on a stack of frames; a finished node
 * goes through complete, which keeps a copy under its anchor, and add_to_parent, which puts it
 * into the innermost frame or makes it the root. A mapping's pairs stay in its frame until its end
 * event, when finish_mapping settles merges and repeats. Events must arrive in document order,
 * with take_root last.
 */
#include "recipe/yamlbuilder.h"

#include <algorithm>
#include <utility>

#include "recipe/yamlscalar.h"

namespace orvek::recipe {

namespace {

constexpr std::string_view SEQ_TAG = "tag:yaml.org,2002:seq";
constexpr std::string_view MAP_TAG = "tag:yaml.org,2002:map";

void check_collection_tag(std::string_view tag, std::string_view allowed) {
  if (!tag.empty() && tag != "!" && tag != allowed) {
    throw YamlLoadError("unsupported tag " + std::string(tag));
  }
}

// Identity of a scalar key for spotting repeats: its kind and its value.
std::string key_identity(const YamlNode& key) {
  // The text null and the null value both print as null; the kind number in front keeps such keys
  // apart.
  return std::to_string(static_cast<int>(key.kind())) + ":" + key.to_flow();
}

}  // namespace

DocumentBuilder::DocumentBuilder(const YamlLimits& limits) : limits_(limits) {}

void DocumentBuilder::count_nodes(std::size_t added) {
  nodes_ += added;
  if (nodes_ > limits_.max_nodes) {
    throw YamlLoadError("document larger than " + std::to_string(limits_.max_nodes) + " nodes (aliases expanded)");
  }
}

void DocumentBuilder::scalar(std::string_view anchor, std::string_view tag, std::string_view value, bool plain) {
  count_nodes(1);
  const bool untagged_plain = tag.empty() && plain;
  // An explicit tag decides first, then the look of a plain scalar; an untagged 12 in quotes stays
  // a text.
  YamlNode node = !tag.empty() ? construct_tagged_scalar(tag, value)
                  : plain      ? resolve_plain_scalar(value)
                               : YamlNode::text(std::string(value));
  // << merges only when it is plain, untagged and stands where a mapping expects a key; quoted, or
  // as a value or list item, it is an ordinary scalar.
  const bool merge = untagged_plain && is_merge_key(value) && !stack_.empty() && stack_.back().node.is_mapping() &&
                     !stack_.back().pending_key;
  if (merge) {
    add_to_parent(std::move(node), 0, true);
    return;
  }
  complete(std::move(node), 1, 0, anchor);
}

void DocumentBuilder::start_sequence(std::string_view anchor, std::string_view tag) {
  check_collection_tag(tag, SEQ_TAG);
  start_collection(YamlNode::sequence(), anchor);
}

void DocumentBuilder::start_mapping(std::string_view anchor, std::string_view tag) {
  check_collection_tag(tag, MAP_TAG);
  start_collection(YamlNode::mapping(), anchor);
}

void DocumentBuilder::start_collection(YamlNode empty, std::string_view anchor) {
  count_nodes(1);
  // Counts the collection about to open: with a limit of 64, the 65th nested one is refused.
  if (stack_.size() + 1 > limits_.max_depth) {
    throw YamlLoadError("nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
  }
  Frame frame;
  frame.node = std::move(empty);
  frame.anchor = std::string(anchor);
  // Leaves out the collection's own node, counted above, so that the difference at the end
  // includes it: [a, b] gives 3. An anchored child adds its stored copy to that total as well.
  frame.nodes_at_start = nodes_ - 1;
  stack_.push_back(std::move(frame));
}

void DocumentBuilder::end_collection() {
  if (stack_.empty()) throw YamlLoadError("collection end without a start");
  Frame frame = std::move(stack_.back());
  // Popped before complete runs, so that the node lands in the enclosing frame and not in itself.
  stack_.pop_back();
  if (frame.pending_key) throw YamlLoadError("mapping key without a value");
  YamlNode node = frame.node.is_mapping() ? finish_mapping(frame) : std::move(frame.node);
  complete(std::move(node), nodes_ - frame.nodes_at_start, frame.height, frame.anchor);
}

void DocumentBuilder::alias(std::string_view anchor) {
  auto found = anchors_.find(std::string(anchor));
  if (found == anchors_.end()) {
    // Also the case of an alias inside the node that its anchor names: such a cycle has
    // no value form.
    throw YamlLoadError("alias *" + std::string(anchor) + " names no finished anchor");
  }
  const Anchored& target = found->second;
  // Open frames plus the target's height is the depth the copy would reach: under 62 frames a
  // target of height 2 just fits a limit of 64.
  if (stack_.size() + target.height > limits_.max_depth) {
    throw YamlLoadError("nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
  }
  count_nodes(target.nodes);
  // Passed on without an anchor, so the copy is not stored a second time.
  complete(target.node, target.nodes, target.height, {});
}

void DocumentBuilder::complete(YamlNode node, std::size_t nodes, std::size_t height, std::string_view anchor) {
  if (!anchor.empty()) {
    // The stored copy is memory too; counting it keeps nested anchors within the budget.
    count_nodes(nodes);
    // A reused anchor name replaces the earlier node; aliases expanded before that keep their own
    // copies.
    anchors_.insert_or_assign(std::string(anchor), Anchored{node, nodes, height});
  }
  add_to_parent(std::move(node), height, false);
}

void DocumentBuilder::add_to_parent(YamlNode node, std::size_t height, bool is_merge_key) {
  if (stack_.empty()) {
    root_ = std::move(node);
    return;
  }
  Frame& parent = stack_.back();
  // Scalars have height 0 and a collection is one above its tallest child, so [[a]] has height 2.
  parent.height = std::max(parent.height, height + 1);
  if (parent.node.is_sequence()) {
    parent.node.as_sequence().push_back(std::move(node));
  } else if (!parent.pending_key) {
    if (!node.is_scalar()) throw YamlLoadError("mapping keys must be scalars");
    parent.pending_key = std::move(node);
    parent.pending_key_is_merge = is_merge_key;
  } else if (parent.pending_key_is_merge) {
    add_merge_value(parent, std::move(node));
    parent.pending_key.reset();
  } else {
    parent.pairs.emplace_back(std::move(*parent.pending_key), std::move(node));
    // Moving from the optional leaves it engaged; without the reset the next key would be taken
    // for a value.
    parent.pending_key.reset();
  }
}

void DocumentBuilder::add_merge_value(Frame& frame, YamlNode value) {
  // An empty list passes this test too and merges nothing.
  const bool list_of_mappings =
      value.is_sequence() && std::all_of(value.as_sequence().begin(), value.as_sequence().end(),
                                         [](const YamlNode& item) { return item.is_mapping(); });
  if (!value.is_mapping() && !list_of_mappings) {
    throw YamlLoadError("the merge key << takes a mapping or a list of mappings");
  }
  frame.merges.push_back(std::move(value));
}

// Merged pairs come first, the later mappings of a merge list before the earlier ones, then
// the mapping's own pairs; a repeated key keeps its first position and takes its last value,
// so a mapping's own keys override merged ones and earlier merged mappings override later.
YamlNode DocumentBuilder::finish_mapping(Frame& frame) {
  YamlNode::Mapping all;
  // Several << keys in one mapping are taken as written, so here a later one overrides an earlier
  // one, unlike the items within one list.
  for (auto& merged : frame.merges) {
    if (merged.is_mapping()) {
      for (auto& pair : merged.as_mapping()) all.push_back(std::move(pair));
      continue;
    }
    auto& items = merged.as_sequence();
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
      for (auto& pair : item->as_mapping()) all.push_back(std::move(pair));
    }
  }
  for (auto& pair : frame.pairs) all.push_back(std::move(pair));

  YamlNode::Mapping unique;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& [key, value] : all) {
    // unique.size() is the index the pair will get if its key is new; for a repeat, slot gives the
    // index of the first occurrence.
    auto [slot, inserted] = position.try_emplace(key_identity(key), unique.size());
    if (inserted) {
      unique.emplace_back(std::move(key), std::move(value));
    } else {
      unique[slot->second].second = std::move(value);
    }
  }
  return YamlNode::mapping(std::move(unique));
}

YamlNode DocumentBuilder::take_root() {
  if (!root_ || !stack_.empty()) throw YamlLoadError("document ended before its root was complete");
  // The root is moved out, so take it once.
  return std::move(*root_);
}

}  // namespace orvek::recipe
