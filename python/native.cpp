// kvxcps._native: kvxcps::Controller for Python. The component's callbacks only queue plain C++
// events (a bounded, thread-safe queue); Python takes them with next_event on its own thread, so
// no Python code ever runs on the component's threads. Every blocking call releases the GIL.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <kvxcps/controller.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace py = pybind11;

namespace {

// Events kept for Python at most; older ones are dropped (and counted) when it does not keep up.
constexpr std::size_t kMaxQueuedEvents = 10000;

// Each callback in PyController sets kind and the one payload that goes with it; the others stay
// nullopt or an empty list. The payload is a copy, so an event stays valid after the callback that
// made it has returned.
struct Event {
    std::string kind;  // server_added, server_removed, variable, network, transfer_progress, transfer_done
    std::optional<kvxcps::Server> server;
    std::optional<kvxcps::Variable> variable;
    std::vector<std::string> addresses;
    std::optional<kvxcps::TransferEvent> transfer;
};

// Joins the component's threads, which push, to the Python thread, which pops. lock_ guards both
// events_ and dropped_, and neither method touches Python, so the GIL is not needed here.
class EventQueue {
public:
    // Never waits for room: a full queue gives up its oldest event instead, so a slow Python
    // reader cannot hold up a component thread.
    void push(Event event)
    {
        {
            std::lock_guard lock(lock_);
            // With 10000 events queued, the front one goes, dropped_ rises by one and the new
            // event makes it 10000 again. Python therefore loses the oldest events and keeps the
            // latest.
            if (events_.size() >= kMaxQueuedEvents) {
                events_.pop_front();
                ++dropped_;
            }
            events_.push_back(std::move(event));
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex. One event can satisfy one waiter, so waking one is enough.
        ready_.notify_one();
    }
    // The oldest event; none after `timeout` (forever when negative).
    std::optional<Event> pop(double timeout)
    {
        // A unique_lock rather than a lock_guard, because the condition variable has to release
        // the mutex while it waits and take it again before it returns.
        std::unique_lock lock(lock_);
        // Checked before sleeping and after each wakeup, so an event pushed earlier is returned at
        // once and a spurious wakeup does not lead to front() on an empty deque.
        const auto ready = [this] { return !events_.empty(); };
        if (timeout < 0) {
            // Without a time limit, only a pushed event ends this wait.
            ready_.wait(lock, ready);
        } else if (!ready_.wait_for(lock, std::chrono::duration<double>(timeout), ready)) {
            // A timeout of 0 works as a poll: an empty queue comes straight here, and Python
            // receives None.
            return std::nullopt;
        }
        // Moved out first, since pop_front destroys the element. The lock is still held, so no
        // push can drop this event in between.
        Event event = std::move(events_.front());
        events_.pop_front();
        return event;
    }
    uint64_t dropped()
    {
        std::lock_guard lock(lock_);
        return dropped_;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Event> events_;
    // Counts drops since the queue was made; nothing resets it, so a reader who wants recent
    // losses must compare two readings.
    uint64_t dropped_ = 0;
};

// The Controller and its queue; closed by close() or when Python drops it.
class PyController {
public:
    // The queue exists and all four callbacks are set before the Controller is created at the end,
    // so an event that arrives during its construction already has somewhere to go.
    explicit PyController(const std::string& modulePath) : queue_(std::make_shared<EventQueue>())
    {
        kvxcps::ControllerOptions options;
        options.modulePath = modulePath;
        // The callbacks hold the queue weakly, so they do not prolong its life. Once it is gone,
        // lock() gives null and the event is discarded; otherwise q keeps it alive until push
        // returns.
        std::weak_ptr<EventQueue> queue = queue_;
        options.onServer = [queue](kvxcps::ServerChange change, const kvxcps::Server& server) {
            if (auto q = queue.lock())
                q->push(
                    {change == kvxcps::ServerChange::Added ? "server_added" : "server_removed", server, {}, {}, {}});
        };
        // The braces fill Event by position: kind, server, variable, addresses, transfer.
        // Reordering or inserting a field in Event means changing all four callbacks.
        options.onVariable = [queue](const kvxcps::Variable& variable) {
            if (auto q = queue.lock()) q->push({"variable", {}, variable, {}, {}});
        };
        options.onNetwork = [queue](const std::vector<std::string>& addresses) {
            if (auto q = queue.lock()) q->push({"network", {}, {}, addresses, {}});
        };
        // One callback serves both kinds of transfer event: the done flag selects the name here
        // and is also kept in the payload.
        options.onTransfer = [queue](const kvxcps::TransferEvent& transfer) {
            if (auto q = queue.lock())
                q->push({transfer.done ? "transfer_done" : "transfer_progress", {}, {}, {}, transfer});
        };
        controller_ = std::make_unique<kvxcps::Controller>(options);
    }

    // Must be entered with the GIL held. A second call finds controller_ already null and does
    // nothing. The queue stays, so events received before closing can still be read.
    void close()
    {
        // Taken out of the member while the GIL is still held, so get() reports a closed
        // controller from this point on, even while the wait below is still running.
        std::unique_ptr<kvxcps::Controller> closing = std::move(controller_);
        // Destroying the Controller can block, and other Python threads go on running meanwhile.
        // The reset has to be explicit: closing is declared before release, so its own destructor
        // would run only after the GIL was taken back.
        py::gil_scoped_release release;
        closing.reset();  // waits for the callbacks under way, which never take the GIL
    }

    // Every binding that needs the component goes through here, so a call after close() raises
    // kvxcps.Error in Python instead of using a null pointer. The reference is good only until
    // close().
    kvxcps::Controller& get()
    {
        if (!controller_) throw kvxcps::Error(E_UNEXPECTED, "Controller", "the controller is closed");
        return *controller_;
    }
    // Unlike get(), this works after close(), because queue_ is set once and kept as long as the
    // object.
    EventQueue& queue() { return *queue_; }

private:
    // Declared before controller_ and so destroyed after it: the queue is still there while the
    // Controller shuts down.
    std::shared_ptr<EventQueue> queue_;
    std::unique_ptr<kvxcps::Controller> controller_;
};

// A server as Python names it: a Server or its UDN.
std::string udnOf(const py::object& server)
{
    // Needs the GIL, because it inspects a Python object; the bindings therefore call it before
    // they release. An object that is neither a Server nor convertible to a string makes the cast
    // throw.
    if (py::isinstance<kvxcps::Server>(server)) return server.cast<const kvxcps::Server&>().udn;
    return server.cast<std::string>();
}

// Shared by browse, browse_all and search. The values are passed on as they are, with no range
// check or default added here.
kvxcps::BrowseOptions browseOptions(const std::string& filter, uint32_t start, uint32_t count, const std::string& sort)
{
    kvxcps::BrowseOptions options;
    options.filter = filter;
    options.start = start;
    options.count = count;
    options.sort = sort;
    return options;
}

// Calls `progress` (a Python callable or None) with the GIL, on the thread that waits.
kvxcps::ProgressCallback progressOf(const py::object& progress)
{
    // None becomes an empty callback, which tests false, rather than one that would try to call
    // None.
    if (progress.is_none()) return {};
    // The lambda holds its own reference to the callable. Creating or destroying it changes a
    // Python reference count, so both need the GIL.
    return [progress](uint64_t done, uint64_t total) {
        // download and upload run with the GIL released, so it is taken again for the length of
        // each call into Python.
        py::gil_scoped_acquire acquire;
        progress(done, total);
    };
}

// An owned reference set once while the module loads, before the translator that uses it is
// registered.
PyObject* errorType = nullptr;  // kvxcps.Error

// Keeps an absent text apart from an empty one in a repr: nullopt prints as None, an empty string
// as two quotes.
std::string shortText(const std::optional<std::string>& text)
{
    return text ? "'" + *text + "'" : "None";
}

}  // namespace

PYBIND11_MODULE(_native, m)
{
    m.doc() = "The kvxcps component for Python; use the kvxcps package, not this module.";

    // kvxcps.Error is defined in Python (kvxcps/_error.py) so that it carries named attributes.
    // The type is kept for the life of the process, as the module is.
    errorType = py::object(py::module_::import("kvxcps._error").attr("Error")).release().ptr();
    // Only kvxcps::Error is caught. Any other exception leaves the lambda again, which is how
    // pybind11 knows to try its next translator.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const kvxcps::Error& e) {
            // The GIL is held here, since unwinding has already ended the binding's
            // gil_scoped_release. The cast keeps failure codes positive: E_UNEXPECTED, 0x8000FFFF,
            // reaches Python as 2147549183.
            py::object error = py::reinterpret_borrow<py::object>(errorType)(
                e.what(), static_cast<uint32_t>(e.hresult()), e.action(), e.message());
            // PyErr_SetObject takes its own references, so the local error object may go out of
            // scope afterwards.
            PyErr_SetObject(errorType, error.ptr());
        }
    });

    // Neither this nor the other value types below have a py::init, so Python cannot create them
    // and only receives them from the component. Their fields refuse assignment.
    py::class_<kvxcps::Icon>(m, "Icon", "An icon of a server.")
        .def_readonly("mimetype", &kvxcps::Icon::mimetype)
        .def_readonly("width", &kvxcps::Icon::width)
        .def_readonly("height", &kvxcps::Icon::height)
        .def_readonly("depth", &kvxcps::Icon::depth)
        .def_readonly("url", &kvxcps::Icon::url)
        .def("__repr__", [](const kvxcps::Icon& i) {
            return "Icon(" + i.mimetype + " " + std::to_string(i.width) + "x" + std::to_string(i.height) + " " + i.url +
                   ")";
        });

    // Reading icons converts the vector to a new Python list each time, so changing that list
    // leaves the Server as it was. The same holds for the other vector fields below.
    py::class_<kvxcps::Server>(m, "Server", "A media server as its description gives it; absent fields are ''.")
        .def_readonly("udn", &kvxcps::Server::udn, "The UDN, without 'uuid:'.")
        .def_readonly("device_type", &kvxcps::Server::deviceType)
        .def_readonly("location_url", &kvxcps::Server::locationURL)
        .def_readonly("presentation_url", &kvxcps::Server::presentationURL)
        .def_readonly("friendly_name", &kvxcps::Server::friendlyName)
        .def_readonly("manufacturer", &kvxcps::Server::manufacturer)
        .def_readonly("manufacturer_url", &kvxcps::Server::manufacturerURL)
        .def_readonly("model_name", &kvxcps::Server::modelName)
        .def_readonly("model_description", &kvxcps::Server::modelDescription)
        .def_readonly("model_number", &kvxcps::Server::modelNumber)
        .def_readonly("model_url", &kvxcps::Server::modelURL)
        .def_readonly("icons", &kvxcps::Server::icons)
        .def_readonly("local", &kvxcps::Server::local)
        .def("__repr__", [](const kvxcps::Server& s) {
            return "Server(udn='" + s.udn + "', friendly_name='" + s.friendlyName + "')";
        });

    py::class_<kvxcps::Resource>(m, "Resource", "A <res> of an object: its URL and attributes.")
        .def_readonly("uri", &kvxcps::Resource::uri)
        .def_readonly("protocol_info", &kvxcps::Resource::protocolInfo)
        .def_readonly("protocol", &kvxcps::Resource::protocol)
        .def_readonly("network", &kvxcps::Resource::network)
        .def_readonly("content_format", &kvxcps::Resource::contentFormat)
        .def_readonly("additional_info", &kvxcps::Resource::additionalInfo)
        .def_readonly("size", &kvxcps::Resource::size)
        .def_readonly("duration", &kvxcps::Resource::duration)
        .def_readonly("bitrate", &kvxcps::Resource::bitrate)
        .def_readonly("resolution", &kvxcps::Resource::resolution)
        .def_readonly("sample_frequency", &kvxcps::Resource::sampleFrequency)
        .def_readonly("nr_audio_channels", &kvxcps::Resource::nrAudioChannels)
        .def_readonly("bits_per_sample", &kvxcps::Resource::bitsPerSample)
        .def("__repr__",
             [](const kvxcps::Resource& r) { return "Resource('" + r.uri + "', " + r.contentFormat + ")"; });

    // The optional fields rely on pybind11/stl.h, which turns nullopt into None; without that
    // include, reading them would fail at run time.
    py::class_<kvxcps::Object>(m, "Object", "A container or item of a DIDL-Lite result; absent fields are None.")
        .def_readonly("container", &kvxcps::Object::container)
        .def_readonly("id", &kvxcps::Object::id)
        .def_readonly("parent_id", &kvxcps::Object::parentID)
        .def_readonly("ref_id", &kvxcps::Object::refID)
        .def_readonly("child_count", &kvxcps::Object::childCount)
        .def_readonly("title", &kvxcps::Object::title)
        .def_readonly("upnp_class", &kvxcps::Object::upnpClass)
        .def_readonly("creator", &kvxcps::Object::creator)
        .def_readonly("artist", &kvxcps::Object::artist)
        .def_readonly("album", &kvxcps::Object::album)
        .def_readonly("genre", &kvxcps::Object::genre)
        .def_readonly("date", &kvxcps::Object::date)
        .def_readonly("original_track_number", &kvxcps::Object::originalTrackNumber)
        .def_readonly("album_art_uri", &kvxcps::Object::albumArtURI)
        .def_readonly("resources", &kvxcps::Object::resources)
        .def_property_readonly(
            "properties",
            [](const kvxcps::Object& o) {
                // Built anew on each read, so changes that Python makes to the list or its dicts
                // do not reach the Object.
                py::list out;
                for (const auto& p : o.properties) {
                    py::dict attributes;
                    // A dict holds one value per name, so the last one wins if a name occurs
                    // twice.
                    for (const auto& a : p.attributes) attributes[py::str(a.name)] = a.value;
                    out.append(py::make_tuple(p.name, p.text, attributes));
                }
                return out;
            },
            "Every child element as (name, text, attributes), in document order.")
        .def("__repr__", [](const kvxcps::Object& o) {
            // Gives, for example, Container(id='0', title='Music'), or title=None when there is no
            // title. The std::string makes the first + a string concatenation, as two literals
            // cannot be added.
            return std::string(o.container ? "Container(" : "Item(") + "id=" + shortText(o.id) +
                   ", title=" + shortText(o.title) + ")";
        });

    // Acts as a Python sequence over items alone, so len() is the size of this page and not total.
    // An iterator points into the page's vector, and keep_alive keeps the page alive as long as
    // the iterator.
    py::class_<kvxcps::Page>(m, "Page", "One Browse or Search result: its objects (iterable), counts and DIDL-Lite.")
        .def_readonly("items", &kvxcps::Page::items)
        .def_readonly("returned", &kvxcps::Page::returned)
        .def_readonly("total", &kvxcps::Page::total)
        .def_readonly("update_id", &kvxcps::Page::update_id)
        .def_readonly("didl", &kvxcps::Page::didl)
        .def("__len__", [](const kvxcps::Page& p) { return p.items.size(); })
        .def(
            "__iter__", [](const kvxcps::Page& p) { return py::make_iterator(p.items.begin(), p.items.end()); },
            py::keep_alive<0, 1>())
        .def("__getitem__", [](const kvxcps::Page& p, py::ssize_t i) {
            // Signed, so that the comparisons with a negative index below work as written.
            const auto n = static_cast<py::ssize_t>(p.items.size());
            // Negative indexes count from the end: with 3 items, -1 becomes 2, while -4 becomes -1
            // and raises IndexError.
            if (i < 0) i += n;
            if (i < 0 || i >= n) throw py::index_error();
            // Returned by value, so page[i] is a copy that does not depend on the page.
            return p.items[static_cast<std::size_t>(i)];
        });

    py::class_<kvxcps::Variable>(m, "Variable", "An evented state variable of a server.")
        .def_readonly("udn", &kvxcps::Variable::udn)
        .def_readonly("name", &kvxcps::Variable::name)
        .def_readonly("value", &kvxcps::Variable::value)
        .def_readonly("container_id", &kvxcps::Variable::containerID)
        .def_readonly("update_id", &kvxcps::Variable::updateID)
        .def("__repr__", [](const kvxcps::Variable& v) {
            return "Variable(" + v.name + "='" + v.value + "', udn='" + v.udn + "')";
        });

    py::class_<kvxcps::TransferEvent>(m, "Transfer", "A transfer's progress or outcome.")
        .def_property_readonly("kind",
                               [](const kvxcps::TransferEvent& t) {
                                   // Any kind other than Upload reads as download.
                                   return t.kind == kvxcps::TransferKind::Upload ? "upload" : "download";
                               })
        .def_readonly("done", &kvxcps::TransferEvent::done)
        .def_readonly("udn", &kvxcps::TransferEvent::udn)
        .def_readonly("path", &kvxcps::TransferEvent::path)
        .def_readonly("url", &kvxcps::TransferEvent::url)
        .def_readonly("bytes", &kvxcps::TransferEvent::bytes)
        .def_readonly("total", &kvxcps::TransferEvent::total)
        .def_readonly("result", &kvxcps::TransferEvent::result)
        .def_readonly("reason", &kvxcps::TransferEvent::reason);

    py::class_<Event>(m, "Event", "One event: `kind` says which of the other attributes is set.")
        .def_readonly("kind", &Event::kind)
        .def_readonly("server", &Event::server)
        .def_readonly("variable", &Event::variable)
        .def_readonly("addresses", &Event::addresses)
        .def_readonly("transfer", &Event::transfer)
        .def("__repr__", [](const Event& e) {
            // Server events show the friendly name and variable events the variable's name;
            // network and transfer events have neither and print the kind alone, as in
            // Event(network).
            std::string what = e.server ? e.server->friendlyName : e.variable ? e.variable->name : "";
            return "Event(" + e.kind + (what.empty() ? "" : " " + what) + ")";
        });

    py::class_<kvxcps::ProtocolInfo>(m, "ProtocolInfo")
        .def_readonly("source", &kvxcps::ProtocolInfo::source)
        .def_readonly("sink", &kvxcps::ProtocolInfo::sink);

    using kvxcps::Controller;
    // Apart from module_path, no argument has a default here, so callers must pass every one.
    // Blocking bindings read their Python objects first and then release the GIL; it is held again
    // before pybind11 converts the result.
    py::class_<PyController>(m, "Controller")
        .def(py::init<const std::string&>(), py::arg("module_path") = "", py::call_guard<py::gil_scoped_release>())
        .def("close", &PyController::close)
        .def("servers", [](PyController& c) { return c.get().servers(); })
        .def(
            "wait_for_server",
            [](PyController& c, const std::string& name, double timeout) {
                py::gil_scoped_release release;
                // Python passes seconds as a float. The cast cuts off fractions of a millisecond:
                // 1.5 becomes 1500 ms and 0.0005 becomes 0.
                return c.get().wait_for_server(name, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::duration<double>(timeout)));
            },
            py::arg("name_or_udn"), py::arg("timeout"))
        .def(
            "next_event",
            [](PyController& c, double timeout) {
                // pop may wait for a long time, even without limit, and other Python threads must
                // be able to run meanwhile.
                py::gil_scoped_release release;
                return c.queue().pop(timeout);
            },
            py::arg("timeout"))
        .def("dropped_events", [](PyController& c) { return c.queue().dropped(); })
        .def(
            "register_local_server",
            [](PyController& c, uint16_t port) {
                // The uint16_t parameter makes pybind11 reject a port outside 0 to 65535 with a
                // TypeError before this body runs.
                py::gil_scoped_release release;
                c.get().register_local_server(port);
            },
            py::arg("port"))
        .def(
            "browse",
            [](PyController& c, const py::object& server, const std::string& id, const std::string& filter,
               uint32_t start, uint32_t count, const std::string& sort) {
                // Copied into a C++ string while the GIL is held, so nothing after the release
                // touches the Python object. The other bindings that take a server keep the same
                // order.
                const std::string udn = udnOf(server);
                py::gil_scoped_release release;
                return c.get().browse(udn, id, browseOptions(filter, start, count, sort));
            },
            py::arg("server"), py::arg("object_id"), py::arg("filter"), py::arg("start"), py::arg("count"),
            py::arg("sort"))
        .def(
            "browse_all",
            [](PyController& c, const py::object& server, const std::string& id, const std::string& filter,
               uint32_t count, const std::string& sort) {
                const std::string udn = udnOf(server);
                py::gil_scoped_release release;
                // There is no start argument, unlike in browse: the listing begins at 0, and count
                // is passed on in the options.
                return c.get().browse_all(udn, id, browseOptions(filter, 0, count, sort));
            },
            py::arg("server"), py::arg("object_id"), py::arg("filter"), py::arg("count"), py::arg("sort"))
        .def(
            "metadata",
            [](PyController& c, const py::object& server, const std::string& id, const std::string& filter) {
                const std::string udn = udnOf(server);
                py::gil_scoped_release release;
                return c.get().metadata(udn, id, filter);
            },
            py::arg("server"), py::arg("object_id"), py::arg("filter"))
        .def(
            "search",
            [](PyController& c, const py::object& server, const std::string& container, const std::string& criteria,
               const std::string& filter, uint32_t start, uint32_t count, const std::string& sort) {
                const std::string udn = udnOf(server);
                py::gil_scoped_release release;
                return c.get().search(udn, container, criteria, browseOptions(filter, start, count, sort));
            },
            py::arg("server"), py::arg("container_id"), py::arg("criteria"), py::arg("filter"), py::arg("start"),
            py::arg("count"), py::arg("sort"))
        .def("search_capabilities",
             [](PyController& c, const py::object& server) {
                 const std::string udn = udnOf(server);
                 py::gil_scoped_release release;
                 return c.get().search_capabilities(udn);
             })
        .def("sort_capabilities",
             [](PyController& c, const py::object& server) {
                 const std::string udn = udnOf(server);
                 py::gil_scoped_release release;
                 return c.get().sort_capabilities(udn);
             })
        .def("system_update_id",
             [](PyController& c, const py::object& server) {
                 const std::string udn = udnOf(server);
                 py::gil_scoped_release release;
                 return c.get().system_update_id(udn);
             })
        .def("protocol_info",
             [](PyController& c, const py::object& server) {
                 const std::string udn = udnOf(server);
                 py::gil_scoped_release release;
                 return c.get().protocol_info(udn);
             })
        .def(
            "download",
            [](PyController& c, const std::string& url, const std::string& path, const py::object& progress) {
                // Declared before release on purpose: it is created with the GIL held and
                // destroyed after the GIL is back. Swapping the two lines would drop a Python
                // reference without the GIL.
                kvxcps::ProgressCallback callback = progressOf(progress);
                py::gil_scoped_release release;
                c.get().download(url, path, callback);
            },
            py::arg("url"), py::arg("path"), py::arg("progress"))
        .def(
            "upload",
            [](PyController& c, const py::object& server, const std::string& path, const std::string& title, int kind,
               const py::object& progress) {
                const std::string udn = udnOf(server);
                // As in download, the callback has to be declared before release.
                kvxcps::ProgressCallback callback = progressOf(progress);
                py::gil_scoped_release release;
                // The braces give the title first and then the kind. The caller must pass the
                // number of a MediaKind value, since the cast does not check it.
                c.get().upload(udn, path, {title, static_cast<kvxcps::MediaKind>(kind)}, callback);
            },
            py::arg("server"), py::arg("path"), py::arg("title"), py::arg("kind"), py::arg("progress"));
}
