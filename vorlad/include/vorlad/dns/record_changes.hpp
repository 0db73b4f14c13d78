#pragma once

// The writes of a host's A record, in the host's order (HostLocks). A write
// that has gone out to the provider keeps its host's lock until the provider
// has answered it or its connection is closed, whatever the deadline of the
// request that asked for it: a change after it never meets its late effect.
// Each write is noted in the store before it goes out and the note is put
// back once it is answered, so that a write the edge lost track of (its
// connection closed unanswered, the edge stopped meanwhile) is still the
// edge's own after a restart: the tidy makes such a host's record agree
// with the rows, deleting it once no service uses the host.

#include "vorlad/dns/host_locks.hpp"
#include "vorlad/serve/app_state.hpp"

#include <vorla-core/runtime.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace vorla::edge {

enum class RecordWrite { Upsert,
    Delete };

// Writes host's record holding its lock (hold), and waits for the write until
// the deadline. The lock comes back when the write ended in time, and its
// failure is rethrown; nullopt when the deadline came first: the write then
// goes on, and once it has ended, makes the record agree with the rows,
// since the request will not do what it would have done next.
core::Task<std::optional<HostLocks::Hold>> write_record_in_order(AppState state, std::string host, RecordWrite write,
    HostLocks::Hold hold, std::chrono::steady_clock::time_point deadline);

// Deletes the A record of a host that the store found unused, unless a row
// uses it once its turn has come. A record that the deadline leaves behind
// is logged and deleted in the background. Throws what the DNS client
// throws in time.
core::Task<> delete_record_in_time(AppState state, std::string host, std::chrono::steady_clock::time_point deadline);

// Leaves host to the tidy, which makes its record agree with the rows from
// its next pass on.
core::Task<> leave_to_tidy(AppState state, std::string host);

// The last failure warned of, by host, so that a pass that fails the same
// way again says nothing new.
using TidyFailures = std::map<std::string, std::string>;

// Makes the record of every host with an unsettled write agree with the rows,
// skipping hosts that a write holds now; forgets each that is settled.
core::Task<> tidy_dns_records(AppState state, TidyFailures* told);
// The tidy at once and then every 15 s, for as long as the edge runs.
core::Task<> dns_tidy_loop(AppState state);

}
