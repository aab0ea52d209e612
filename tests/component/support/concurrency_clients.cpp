/*
 * Client threads call actions on devices picked from a pool and compare each successful reply with
 * the values expected of the server behind that device. A thread counts its outcomes privately and
 * merges them under the lock when its loop ends, while faults go to the shared tally at once. The
 * loop ends at the call count, the time limit or a stop request, whichever comes first. Apart from
 * this, a bounded runner ends the whole process when a body takes too long.
 */
#include "component/support/concurrency_clients.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "component/support/concurrency_server.h"
#include "platform/com/bstr.h"

namespace kvx::test {
namespace {

// Once this many fault texts are held, later ones are dropped.
constexpr std::size_t kMaxFaults = 8;

std::string text(BSTR value)
{
    return value ? com::utf8FromBstr(value) : std::string();
}

// The arguments of one thread's Browse calls, made once.
struct BrowseArguments {
    com::Bstr object{com::bstrFromUtf8("0")};
    com::Bstr flag{com::bstrFromUtf8("BrowseDirectChildren")};
    com::Bstr filter{com::bstrFromUtf8("*")};
    com::Bstr sort{com::bstrFromUtf8("")};
};

// Frees the string on every way out, a mismatch included. Each call takes a fresh one, so no
// earlier string is overwritten and leaked.
struct BrowseOutputs {
    BSTR result = nullptr;
    ULONG returned = 0, total = 0, update = 0;
    ~BrowseOutputs() { SysFreeString(result); }
};

std::string checkBrowse(const BrowseOutputs& out, int server)
{
    if (text(out.result) != ServerValues::BrowseResult(server)) return "Browse Result " + text(out.result);
    if (out.returned != 1 || out.total != 1) return "Browse counts";
    if (out.update != ServerValues::SystemUpdateId(server)) return "Browse UpdateID " + std::to_string(out.update);
    return {};
}

// One action on `device`; "" when its outputs are those of `server`, else what is wrong.
std::string callAction(IKVXCPS* component, IKVXCPS2* byUdn, const BrowseArguments& args, int action,
                       IKVXUpnpDevice* device, int server, HRESULT& hr)
{
    // An empty return does not mean success: a failed call gives one too, so the caller has to
    // look at hr first.
    switch (action) {
        case 0: {
            BrowseOutputs out;
            hr = component->ContentDirectory_Browse(device, args.object.get(), args.flag.get(), args.filter.get(), 0, 0,
                                                    args.sort.get(), &out.result, &out.returned, &out.total,
                                                    &out.update);
            return hr == S_OK ? checkBrowse(out, server) : std::string();
        }
        case 1: {
            ULONG id = 0;
            hr = component->ContentDirectory_GetSystemUpdateID(device, &id);
            if (hr == S_OK && id != ServerValues::SystemUpdateId(server)) return "Id " + std::to_string(id);
            return {};
        }
        case 2: {
            BSTR source = nullptr, sink = nullptr;
            hr = component->ConnectionManager_GetProtocolInfo(device, &source, &sink);
            std::string wrong;
            if (hr == S_OK && text(source) != ServerValues::SourceProtocolInfo(server))
                wrong = "Source " + text(source);
            // A null sink passes as empty, because text() turns null into "".
            if (hr == S_OK && !text(sink).empty()) wrong = "Sink " + text(sink);
            SysFreeString(source);
            SysFreeString(sink);
            return wrong;
        }
        case 3: {
            BSTR ids = nullptr;
            hr = component->ConnectionManager_GetCurrentConnectionIDs(device, &ids);
            std::string wrong = hr == S_OK && text(ids) != "0" ? "ConnectionIDs " + text(ids) : std::string();
            SysFreeString(ids);
            return wrong;
        }
        default: {
            com::Bstr udn(com::bstrFromUtf8(ServerValues::Udn(server)));
            BrowseOutputs out;
            hr = byUdn->ContentDirectory_BrowseByUDN(udn.get(), args.object.get(), args.flag.get(), args.filter.get(),
                                                     0, 0, args.sort.get(), &out.result, &out.returned, &out.total,
                                                     &out.update);
            return hr == S_OK ? checkBrowse(out, server) : std::string();
        }
    }
}

constexpr int kActions = 5;
// Has to match the default branch of callAction, as kActions has to match its number of branches.
// This call passes a UDN instead of the device object, so run() never holds it to the known-gone
// rule.
constexpr int kBrowseByUdn = 4;

}  // namespace

ActionClients::ActionClients(com::ComPtr<IKVXCPS> component, const DevicePool& pool, int threads, int callsPerThread,
                             std::chrono::milliseconds limit)
    : pool_(pool), callsPerThread_(callsPerThread), end_(std::chrono::steady_clock::now() + limit)
{
    // Started in the constructor's body, when all members are initialized, because run() uses them
    // at once. Each thread owns its own reference to the component.
    for (int t = 0; t < threads; ++t)
        threads_.emplace_back([this, copy = component, t]() mutable { run(std::move(copy), t); });
}

ActionClients::~ActionClients()
{
    // The threads use this object through `this`, so they must have ended before its members are
    // destroyed.
    join();
}

ClientTally ActionClients::join()
{
    // Looked at only between calls: a call already under way still runs to its end.
    stop_ = true;
    return finish();
}

ClientTally ActionClients::finish()
{
    // The joinable test lets this run again, as it does when the destructor follows an earlier
    // finish() or join().
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    std::lock_guard lock(lock_);
    return tally_;
}

void ActionClients::fault(std::string what)
{
    std::lock_guard lock(lock_);
    if (tally_.faults.size() < kMaxFaults) tally_.faults.push_back(std::move(what));
}

void ActionClients::run(com::ComPtr<IKVXCPS> component, int thread)
{
    com::ComPtr<IKVXCPS2> byUdn;
    if (component->QueryInterface(IID_IKVXCPS2, byUdn.out()) != S_OK) {
        fault("no IKVXCPS2");
        return;
    }
    const BrowseArguments args;
    ClientTally mine;
    // Gives each thread its own repeatable sequence; unsigned arithmetic wraps, so thread 1 starts
    // at 1013904226.
    uint32_t seed = 2654435761u * static_cast<uint32_t>(thread + 1);
    for (int i = 0; i < callsPerThread_ && !stop_ && std::chrono::steady_clock::now() < end_; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly (the lowest just alternates), so they
        // are shifted out before the pick.
        DevicePool::Entry entry = pool_.pick(seed >> 8);
        if (!entry.device) {
            // An idle round uses up one of the thread's calls.
            ++mine.idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Threads at the same step run different actions: at i = 4, thread 0 takes action 4 and
        // thread 3 takes 7 % 5 = 2.
        const int action = (i + thread) % kActions;
        // Read before the call: a device known gone now must be refused.
        const bool gone = action != kBrowseByUdn && pool_.knownGone(entry);
        HRESULT hr = E_UNEXPECTED;
        const std::string wrong =
            callAction(component.get(), byUdn.get(), args, action, entry.device.get(), entry.server, hr);
        ++calls_;
        if (hr == S_OK && gone) {
            fault("action " + std::to_string(action) + " succeeded on a device known to be gone");
        } else if (hr == S_OK && !wrong.empty()) {
            fault("server " + std::to_string(entry.server) + ": " + wrong);
        } else if (hr == S_OK) {
            ++mine.succeeded;
        } else if (hr == E_FAIL) {
            // Allowed even when gone is false, since the device may leave after that was read.
            // failedAsGone is the part of failed where it was already known.
            ++mine.failed;
            if (gone) ++mine.failedAsGone;
        } else {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
            fault("action " + std::to_string(action) + " returned " + code);
        }
    }
    // Until a thread gets here its counts are missing from the tally, so totals are complete only
    // after the joins.
    std::lock_guard lock(lock_);
    tally_.succeeded += mine.succeeded;
    tally_.failed += mine.failed;
    tally_.failedAsGone += mine.failedAsGone;
    tally_.idle += mine.idle;
}

void RunBounded(const char* what, std::chrono::seconds limit, const std::function<void()>& body)
{
    // std::thread::join has no time limit; waiting on a future does.
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread runner([&] {
        body();
        done.set_value();
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish within " << limit.count() << " s: taken for a deadlock";
        std::fflush(stdout);
        std::fflush(stderr);
        // The stuck thread can't be joined, and it refers to locals of this function, so returning
        // is no option. _Exit runs no destructors or exit handlers that could block too, hence the
        // explicit flushes before it.
        std::_Exit(EXIT_FAILURE);
    }
    runner.join();
}

}  // namespace kvx::test
