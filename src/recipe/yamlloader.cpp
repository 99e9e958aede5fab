#include "recipe/yamlloader.h"

#include <yaml.h>

#include <sstream>
#include <string>

#include "base/diaglog.h"
#include "base/exceptions.h"
#include "base/pathtext.h"
#include "base/utf8.h"
#include "recipe/boundedfile.h"
#include "recipe/yamlbuilder.h"

namespace orvek::recipe {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

class Parser {
 public:
  // libyaml keeps a pointer to the input instead of a copy, so `text` must outlive the parser.
  explicit Parser(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw YamlLoadError("out of memory");
    // The input is always UTF-8; the reader must not guess another encoding from a mark.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Fills `event`; throws YamlLoadError with the parser's reason and position.
  void next(yaml_event_t& event) {
    if (!yaml_parser_parse(&parser_, &event)) throw YamlLoadError(describe_error());
  }

 private:
  std::string describe_error() const {
    std::ostringstream out;
    const yaml_mark_t& mark = parser_.problem_mark;
    // libyaml counts lines and columns from 0.
    out << "line " << mark.line + 1 << ", column " << mark.column + 1 << ": "
        << (parser_.problem ? parser_.problem : "syntax error");
    if (parser_.context) out << " (" << parser_.context << ")";
    return out.str();
  }

  yaml_parser_t parser_{};
};

// Starts zeroed, so that the destructor has a valid event to delete even when parsing fails. The
// loop makes a new one each turn, which frees the last event's strings before the next is read.
class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  yaml_event_t& get() { return event_; }

 private:
  yaml_event_t event_{};
};

// libyaml gives a null pointer for an absent anchor or tag; the builder expects an empty view. The
// view points into the event and ends with it.
std::string_view text_of(const yaml_char_t* chars) {
  return chars ? std::string_view(reinterpret_cast<const char*>(chars)) : std::string_view();
}

// Hands one event to the builder. Gives false at the end of the stream.
bool dispatch(yaml_event_t& event, DocumentBuilder& builder, int& documents) {
  switch (event.type) {
    case YAML_STREAM_END_EVENT: return false;
    case YAML_DOCUMENT_START_EVENT:
      if (++documents > 1) throw YamlLoadError("expected a single document, found another");
      break;
    case YAML_SCALAR_EVENT: {
      const auto& s = event.data.scalar;
      // The value is taken by its length, since a double-quoted scalar may hold a zero byte
      // through the escape \0.
      builder.scalar(text_of(s.anchor), text_of(s.tag),
                     std::string_view(reinterpret_cast<const char*>(s.value), s.length),
                     s.style == YAML_PLAIN_SCALAR_STYLE);
      break;
    }
    case YAML_SEQUENCE_START_EVENT:
      builder.start_sequence(text_of(event.data.sequence_start.anchor), text_of(event.data.sequence_start.tag));
      break;
    case YAML_MAPPING_START_EVENT:
      builder.start_mapping(text_of(event.data.mapping_start.anchor), text_of(event.data.mapping_start.tag));
      break;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: builder.end_collection(); break;
    case YAML_ALIAS_EVENT: builder.alias(text_of(event.data.alias.anchor)); break;
    // The stream's start and a document's end have nothing to build.
    default: break;
  }
  return true;
}

}  // namespace

YamlNode load_yaml_text(std::string_view text, const YamlLimits& limits) {
  // Comes before the UTF-8 scan, so an oversized text costs no pass over its bytes.
  if (text.size() > limits.max_bytes) {
    throw YamlLoadError("text larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  if (auto bad = base::find_invalid_utf8(text)) {
    throw YamlLoadError("invalid UTF-8 at byte " + std::to_string(*bad));
  }
  // With the encoding fixed, the reader takes a leading mark for a character of the first
  // line, which then sits one column to the right of the lines below it.
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  Parser parser(text);
  DocumentBuilder builder(limits);
  int documents = 0;
  for (;;) {
    Event event;
    parser.next(event.get());
    if (!dispatch(event.get(), builder, documents)) break;
  }
  // take_root would throw for a stream without documents. A bare --- does start a document, and
  // libyaml reports an empty scalar for it.
  return documents == 0 ? YamlNode::null() : builder.take_root();
}

YamlNode load_recipe_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    throw base::FastbootYamlNotFoundException(base::utf8_of_path(path) + " not exist");
  }
  try {
    const YamlLimits limits;
    return load_yaml_text(read_bounded_file(path, limits.max_bytes), limits);
  } catch (const std::exception& error) {
    base::GENERAL_LOG.Error(base::utf8_of_path(path) + ": " + error.what());
    throw base::FastbootYamlLoadException(base::utf8_of_path(path) + " load error!");
  }
}

}  // namespace orvek::recipe
