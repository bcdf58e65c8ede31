// ingest/duckdb/shared_connection.hpp: one warehouse connection shared by the
// load steps of a run, used by one of them at a time.
//
//   auto shared = std::make_shared<SharedConnection>(std::move(conn));
//   auto conn = shared->lock();          // held until `conn` goes
//   conn->query("SELECT 1");
//
// The temporary tables of a load (staging, work and shape tables) belong to
// this one connection, so every step of the load must run on it; the lock
// keeps two steps from using it at once. Lock it on the blocking pool only:
// a step can hold it for a whole merge.
#pragma once
#include <mutex>
#include <utility>

#include "duck/duck.hpp"

namespace tarvo_ingest::duckdb {

class SharedConnection {
 public:
  explicit SharedConnection(duck::Connection connection) : connection_(std::move(connection)) {}
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  // The connection, locked for as long as the returned guard lives.
  class Locked {
   public:
    duck::Connection& operator*() const { return *connection_; }
    duck::Connection* operator->() const { return connection_; }

   private:
    friend class SharedConnection;
    Locked(std::unique_lock<std::mutex> lock, duck::Connection& connection)
        : lock_(std::move(lock)), connection_(&connection) {}
    std::unique_lock<std::mutex> lock_;
    duck::Connection* connection_;
  };

  Locked lock() { return Locked(std::unique_lock(mutex_), connection_); }

 private:
  std::mutex mutex_;
  duck::Connection connection_;
};

}  // namespace tarvo_ingest::duckdb
