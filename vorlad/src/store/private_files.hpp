#pragma once

#include <filesystem>
#include <optional>

namespace vorla::edge {

enum class CreateDatabase { No,
    Yes };

// The database file and SQLite's files beside it (-wal, -shm, -journal)
// hold the hub's private key and every token hash, so they are the edge's
// only in a folder that no one but root and this user can change
// (core::open_own_folder), and only as themselves, never through a link.
// This refuses (naming it) a folder that others can write, one owned by
// another user, or one inside a folder that others can change; and at any
// of the five names (the four and reconciliation's ".lock") a symbolic
// link, a file of more than one link or one of another user, with nothing
// changed or made through it. The database is created 0600 when
// missing (only with CreateDatabase::Yes), and each of the files that
// exists loses its group and other bits; SQLite gives the files it creates
// later the database file's mode.
//
// Returns the name SQLite is to open: the file in the real path of its
// folder, which holds no link for SQLite's own refusal of links to trip on.
// URI names, in-memory databases and names of a folder are left to SQLite:
// nullopt.
// The same refusals for a database that SQLite has open, changing nothing
// and opening none of its files.
void check_database_private(std::filesystem::path const& database);

std::optional<std::filesystem::path> keep_database_private(std::filesystem::path const& database, CreateDatabase create);

}
