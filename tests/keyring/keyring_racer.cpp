// Another program using the same keyring names: reads one line per round
// from its standard input ("delete NAME", "read NAME" or "save NAME VALUE")
// and answers one line ("ok", "ok none", "ok VALUE" or "error: TEXT") through
// the secure store, as the program's own commands do. A read is the start-up
// read of NAME and one name never saved.
#include <iostream>
#include <sstream>
#include <string>

#include "cloud/secret_service/secret_service_store.h"
#include "cloud/secure_store.h"

int main(int argc, char** argv) {
  using namespace quillmor::cloud;
  if (argc != 2) return 2;
  use_secret_store(secret_service_store(argv[1]));
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string op, name, value;
    words >> op >> name >> value;
    std::string answer;
    if (op == "delete") {
      auto deleted = secure_store_delete_blocking(name);
      answer = deleted ? "ok" : "error: " + deleted.error();
    } else if (op == "save") {
      auto saved = secure_store_set_blocking(name, value);
      answer = saved ? "ok" : "error: " + saved.error();
    } else {
      auto read = secure_store_get_many_blocking({name, "never.saved"});
      if (!read) answer = "error: " + read.error();
      else answer = read->contains(name) ? "ok " + read->at(name) : "ok none";
    }
    std::cout << answer << std::endl;
  }
}
