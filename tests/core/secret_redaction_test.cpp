#include "core/secret_redaction.h"

#include <gtest/gtest.h>

namespace quillmor::core {
namespace {

TEST(RedactCredentials, HidesPasswordsInTheFormsChildrenPrintThem) {
  const std::pair<std::string, std::string> cases[] = {
      // Addresses: the user stays, the password goes; "@" in the password is hidden whole.
      {"Connecting to postgresql://quillmor:s3cret@127.0.0.1:5432/gis",
       "Connecting to postgresql://quillmor:****@127.0.0.1:5432/gis"},
      {"url='postgres://u:p@ss@db/x' and http://a:b@h?q", "url='postgres://u:****@db/x' and http://a:****@h?q"},
      {"postgres://u:p%40ss@db", "postgres://u:****@db"},
      // No password, or no user part: unchanged.
      {"postgres://quillmor@db:5432/gis http://h:80/a@b", "postgres://quillmor@db:5432/gis http://h:80/a@b"},
      {"postgres://u:@db", "postgres://u:@db"},
      // Settings: key-value strings, quoted values, URL queries, environment lines.
      {"host=db user=q password=s3cret dbname=gis", "host=db user=q password=**** dbname=gis"},
      {"password = 'two words\\' here' port=1", "password = **** port=1"},
      {"postgres://db/gis?user=q&password=s3cret&sslmode=require", "postgres://db/gis?user=q&password=****&sslmode=require"},
      {"PGPASSWORD=s3cret sslpassword=k3y", "PGPASSWORD=**** sslpassword=****"},
      {"password: none given; password=", "password: none given; password="},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(redact_credentials(raw), shown) << raw;
}

TEST(RedactCredentials, HidesKnownSecretsWhereverTheyStand) {
  // A decoded password the child printed on its own.
  EXPECT_EQ(redact_credentials("auth failed for p@ss (p@ss)", {"p@ss", ""}), "auth failed for **** (****)");
}

}  // namespace
}  // namespace quillmor::core
