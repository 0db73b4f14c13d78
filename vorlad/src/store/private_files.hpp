#pragma once

#include <filesystem>

namespace vorla::edge {

// The missing directories of path, created 0700 from the top down; the
// first failure stops quietly (whoever opens below reports what matters).
void create_private_directories(std::filesystem::path const& directory);

// The database file and SQLite's files beside it (-wal, -shm, -journal)
// hold the hub's private key and every token hash: the database is created
// 0600 when missing (only with create), and each of them that exists loses
// its group and other bits. SQLite gives the files it creates later the
// database file's mode. URI names and in-memory databases are left to SQLite.
void keep_database_private(std::filesystem::path const& database, bool create);

}
