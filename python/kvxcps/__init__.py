"""Media servers of the home network, from Python: the kvxcps component's C++ API in Python's words.

    import kvxcps

    with kvxcps.Controller() as c:
        server = c.wait_for_server("My NAS", timeout=5)
        for obj in c.browse(server, "0"):
            print(obj.title, obj.child_count)

The controller finds the component as the C++ API does: the module at `module_path` when one is
given, else the one registered for KVXCPS.KVXCPS, else the installed libkvxcps.so.0. Events
(servers added and removed, evented variables, address changes, transfers) are queued from the
moment it opens and taken with `events()`; the component's threads never run Python code.
"""

from __future__ import annotations

from typing import Callable, Iterator, Optional, Union

from ._error import Error
from . import _native
from ._native import Event, Icon, Object, Page, ProtocolInfo, Resource, Server, Transfer, Variable

__all__ = [
    "Controller",
    "Error",
    "Event",
    "Icon",
    "Object",
    "Page",
    "ProtocolInfo",
    "Resource",
    "Server",
    "Transfer",
    "Variable",
]

ServerLike = Union[Server, str]
Progress = Optional[Callable[[int, int], None]]

_KINDS = {"image": 1, "audio": 2, "video": 3}


class Controller:
    """The component, open from construction until close() (or the end of a `with` block)."""

    def __init__(self, module_path: str = "") -> None:
        self._native = _native.Controller(module_path)

    def __enter__(self) -> "Controller":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the component; once it returned no event is queued any more."""
        self._native.close()

    def register_local_server(self, port: int) -> None:
        """Enters the media server of this machine at http://127.0.0.1:PORT/ (reported as local)."""
        self._native.register_local_server(port)

    def servers(self) -> list[Server]:
        """The servers present now."""
        return self._native.servers()

    def wait_for_server(self, name_or_udn: str, timeout: float = 5) -> Optional[Server]:
        """The server with this friendly name or UDN (with or without "uuid:"), once present;
        None when it did not come within `timeout` seconds."""
        return self._native.wait_for_server(name_or_udn, timeout)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The events as they come, oldest first; ends when none came for `timeout` seconds
        (never, for None). At most 10000 wait; older ones are dropped when none are taken."""
        wait = -1.0 if timeout is None else float(timeout)
        while True:
            event = self._native.next_event(wait)
            if event is None:
                return
            yield event

    def browse(self, server: ServerLike, object_id: str = "0", *, filter: str = "*", start: int = 0,
               count: int = 0, sort: str = "") -> Page:
        """One Browse of a container's children: a Page, iterable over its objects."""
        return self._native.browse(server, object_id, filter, start, count, sort)

    def browse_all(self, server: ServerLike, object_id: str = "0", *, filter: str = "*", page_size: int = 0,
                   sort: str = "") -> Page:
        """Every child of a container, paged until the server's TotalMatches."""
        return self._native.browse_all(server, object_id, filter, page_size, sort)

    def metadata(self, server: ServerLike, object_id: str, *, filter: str = "*") -> Object:
        """The object itself (BrowseMetadata)."""
        return self._native.metadata(server, object_id, filter)

    def search(self, server: ServerLike, container_id: str, criteria: str, *, filter: str = "*",
               start: int = 0, count: int = 0, sort: str = "") -> Page:
        """A Search below `container_id`, e.g. 'upnp:class derivedfrom "object.item.audioItem"'."""
        return self._native.search(server, container_id, criteria, filter, start, count, sort)

    def search_capabilities(self, server: ServerLike) -> str:
        return self._native.search_capabilities(server)

    def sort_capabilities(self, server: ServerLike) -> str:
        return self._native.sort_capabilities(server)

    def system_update_id(self, server: ServerLike) -> int:
        return self._native.system_update_id(server)

    def protocol_info(self, server: ServerLike) -> ProtocolInfo:
        return self._native.protocol_info(server)

    def download(self, url: str, path: str, progress: Progress = None) -> None:
        """Downloads a resource into a file and returns once it is whole; raises Error when it
        failed. `progress(done, total)` is called on this thread while it waits."""
        self._native.download(url, path, progress)

    def upload(self, server: ServerLike, path: str, *, title: str = "", kind: str = "image",
               progress: Progress = None) -> None:
        """Uploads a local file ('image', 'audio' or 'video') to a server that accepts uploads."""
        if kind not in _KINDS:
            raise ValueError(f"kind must be one of {sorted(_KINDS)}, not {kind!r}")
        self._native.upload(server, path, title, _KINDS[kind], progress)
