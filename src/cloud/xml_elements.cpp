/*
 * Turns an XML document into a flat list of elements with libexpat. XmlReadState is the parser's
 * user data: its callbacks append an element at each start tag, keep a stack of the indices still
 * open and add text to the innermost one. read parses the whole document in one call. find then
 * scans the list in document order and skips elements that were never closed.
 */
#include "cloud/xml_elements.h"

#include <expat.h>

#include <limits>
#include <memory>

namespace quillmor::cloud {

struct XmlReadState {
  XML_Parser parser;
  XmlElements* out;
  std::vector<std::size_t> open;
  bool refused = false;

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto* state = static_cast<XmlReadState*>(data);
    std::string_view full(name);
    // Name-space processing writes "uri|local"; only the local name counts.
    if (auto bar = full.rfind('|'); bar != std::string_view::npos) full.remove_prefix(bar + 1);
    std::optional<std::size_t> parent;
    // The parent is the index on top of the open stack; the root has none.
    if (!state->open.empty()) parent = state->open.back();
    state->out->elements_.push_back({std::string(full), parent, {}, false});
    state->open.push_back(state->out->elements_.size() - 1);
  }
  static void XMLCALL on_end(void* data, const XML_Char*) {
    auto* state = static_cast<XmlReadState*>(data);
    // Only a matched end tag marks an element whole; elements still open when parsing stops stay
    // unmarked.
    state->out->elements_[state->open.back()].closed = true;
    state->open.pop_back();
  }
  static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto* state = static_cast<XmlReadState*>(data);
    // Text goes only to the innermost open element and may arrive in pieces, which are joined; a
    // parent never gets its children's text.
    if (!state->open.empty()) state->out->elements_[state->open.back()].text.append(text, static_cast<std::size_t>(length));
  }
  static void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* state = static_cast<XmlReadState*>(data);
    state->refused = true;
    XML_StopParser(state->parser, XML_FALSE);
  }
};

XmlElements XmlElements::read(std::string_view document) {
  XmlElements elements;
  // XML_Parse takes an int length, so a longer document yields no elements.
  if (document.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return elements;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS(nullptr, '|'),
                                                                                       &XML_ParserFree);
  if (!parser) return elements;
  XmlReadState state{parser.get(), &elements, {}, false};
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), &XmlReadState::on_start, &XmlReadState::on_end);
  XML_SetCharacterDataHandler(parser.get(), &XmlReadState::on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), &XmlReadState::on_doctype);
  // One call with the final flag parses the whole document.
  XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  // What was read before a parse error stays; a refused document keeps nothing.
  if (state.refused) elements.elements_.clear();
  return elements;
}

std::optional<std::size_t> XmlElements::find(std::string_view name, std::optional<std::size_t> parent) const {
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    const Element& element = elements_[i];
    if (!element.closed || element.name != name) continue;
    // Only direct children match: for <a><b>x</b></a>, find("b", 0) is 1.
    if (parent && element.parent != parent) continue;
    return i;
  }
  return std::nullopt;
}

}  // namespace quillmor::cloud
