#include "config/yaml_quotes.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <sstream>
#include <string>

namespace tarvo {
namespace {

// Remembers where the most recent scalar began; an open quote swallows the rest of the text,
// so it can only be the last scalar.
class LastScalar : public YAML::EventHandler {
 public:
  std::optional<YAML::Mark> mark;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                const std::string&) override {
    mark = m;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when the quoted scalar opening at `text[i]` has its closing quote.
bool quoteCloses(std::string_view text, std::size_t i) {
  const char quote = text[i];
  for (++i; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' is an escaped single quote
      } else {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Result<void> checkLastQuoteClosed(std::string_view yaml) {
  LastScalar last;
  try {
    std::istringstream in{std::string(yaml)};
    YAML::Parser parser(in);
    parser.HandleNextDocument(last);
  } catch (const YAML::Exception&) {
    return {};
  }
  if (!last.mark || last.mark->pos < 0) return {};
  // Marks count bytes after a leading byte-order mark, which the reader drops.
  std::size_t i = static_cast<std::size_t>(last.mark->pos);
  if (yaml.starts_with("\xEF\xBB\xBF")) i += 3;
  // A node's mark sits on its tag or anchor, if any; the scalar follows them.
  while (i < yaml.size() && (yaml[i] == '!' || yaml[i] == '&')) {
    while (i < yaml.size() && !isBlank(yaml[i])) ++i;
    while (i < yaml.size() && isBlank(yaml[i])) ++i;
  }
  if (i >= yaml.size() || (yaml[i] != '"' && yaml[i] != '\'')) return {};
  if (quoteCloses(yaml, i)) return {};
  return fail("yaml: line " + std::to_string(last.mark->line + 1) +
              ": found unexpected end of stream");
}

}  // namespace tarvo
