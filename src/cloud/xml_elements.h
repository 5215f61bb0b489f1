#pragma once
// The elements of an XML answer (AWS STS and IAM), read with libexpat: each
// element's local name (name spaces dropped), its parent and its own text,
// with entities, character references and CDATA decoded. A document with a
// DOCTYPE is refused, so no entity of the sender's is ever expanded; an
// element left open by a malformed or cut document is not kept.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmor::cloud {

class XmlElements {
 public:
  static XmlElements read(std::string_view document);

  // The index of the first element named `name`, anywhere, or under the
  // element at `parent` when one is given.
  std::optional<std::size_t> find(std::string_view name, std::optional<std::size_t> parent = std::nullopt) const;
  const std::string& text(std::size_t index) const { return elements_[index].text; }

 private:
  struct Element {
    std::string name;
    std::optional<std::size_t> parent;
    std::string text;
    bool closed = false;
  };
  std::vector<Element> elements_;
  friend struct XmlReadState;
};

}  // namespace quillmor::cloud
