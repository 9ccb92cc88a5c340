// Holder of the token signing secret, created once at start-up and shared read-only.
#pragma once

#include <memory>
#include <vector>

namespace korvani {

namespace db {
class Pool;
}

class AuthService {
 public:
  explicit AuthService(std::vector<unsigned char> secret) : secret_(std::move(secret)) {}
  // Reads the stored secret, or makes and stores a new one on a fresh database.
  static std::shared_ptr<const AuthService> load_or_create(db::Pool& pool);
  const std::vector<unsigned char>& secret() const { return secret_; }

 private:
  std::vector<unsigned char> secret_;
};

}  // namespace korvani
