// Assembles the events of one YAML document (as a streaming parser reports them) into a
// YamlNode, resolving anchors, aliases and merge keys, within the loader's limits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "recipe/yamlloader.h"
#include "recipe/yamlnode.h"

namespace orvek::recipe {

class DocumentBuilder {
 public:
  explicit DocumentBuilder(const YamlLimits& limits);

  // `anchor` is empty when the node has none; `tag` is empty when it has none.
  // Every call throws YamlLoadError when the document breaks a rule or a limit.
  void scalar(std::string_view anchor, std::string_view tag, std::string_view value, bool plain);
  void start_sequence(std::string_view anchor, std::string_view tag);
  void start_mapping(std::string_view anchor, std::string_view tag);
  void end_collection();
  void alias(std::string_view anchor);

  // The document's root once its last event has been given; throws YamlLoadError before.
  YamlNode take_root();

 private:
  struct Frame {
    YamlNode node;  // the sequence or mapping under construction
    std::string anchor;
    std::size_t nodes_at_start = 0;
    std::size_t height = 1;
    // Mapping only: the key waiting for its value, the pairs as written, the merged values.
    std::optional<YamlNode> pending_key;
    bool pending_key_is_merge = false;
    YamlNode::Mapping pairs;
    std::vector<YamlNode> merges;
  };

  struct Anchored {
    YamlNode node;
    std::size_t nodes = 0;
    std::size_t height = 0;
  };

  void count_nodes(std::size_t added);
  void start_collection(YamlNode empty, std::string_view anchor);
  void complete(YamlNode node, std::size_t nodes, std::size_t height, std::string_view anchor);
  void add_to_parent(YamlNode node, std::size_t height, bool is_merge_key);
  void add_merge_value(Frame& frame, YamlNode value);
  static YamlNode finish_mapping(Frame& frame);

  YamlLimits limits_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::optional<YamlNode> root_;
  std::size_t nodes_ = 0;
};

}  // namespace orvek::recipe
