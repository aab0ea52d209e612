# Type hints of the native part of kvxcps (python/native.cpp). Hosts use the kvxcps package.
from typing import Callable, Iterator, Optional, Union

class Icon:
    mimetype: str
    width: int
    height: int
    depth: int
    url: str

class Server:
    udn: str
    device_type: str
    location_url: str
    presentation_url: str
    friendly_name: str
    manufacturer: str
    manufacturer_url: str
    model_name: str
    model_description: str
    model_number: str
    model_url: str
    icons: list[Icon]
    local: bool

class Resource:
    uri: str
    protocol_info: Optional[str]
    protocol: str
    network: str
    content_format: str
    additional_info: str
    size: Optional[int]
    duration: Optional[str]
    bitrate: Optional[int]
    resolution: Optional[str]
    sample_frequency: Optional[int]
    nr_audio_channels: Optional[int]
    bits_per_sample: Optional[int]

class Object:
    container: bool
    id: Optional[str]
    parent_id: Optional[str]
    ref_id: Optional[str]
    child_count: Optional[int]
    title: Optional[str]
    upnp_class: Optional[str]
    creator: Optional[str]
    artist: Optional[str]
    album: Optional[str]
    genre: Optional[str]
    date: Optional[str]
    original_track_number: Optional[int]
    album_art_uri: Optional[str]
    resources: list[Resource]
    properties: list[tuple[str, str, dict[str, str]]]

class Page:
    items: list[Object]
    returned: int
    total: int
    update_id: int
    didl: str
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Object]: ...
    def __getitem__(self, index: int) -> Object: ...

class Variable:
    udn: str
    name: str
    value: str
    container_id: str
    update_id: int

class Transfer:
    kind: str
    done: bool
    udn: str
    path: str
    url: str
    bytes: int
    total: int
    result: int
    reason: str

class Event:
    kind: str
    server: Optional[Server]
    variable: Optional[Variable]
    addresses: list[str]
    transfer: Optional[Transfer]

class ProtocolInfo:
    source: str
    sink: str

_ServerLike = Union[Server, str]
_Progress = Optional[Callable[[int, int], None]]

class Controller:
    def __init__(self, module_path: str = "") -> None: ...
    def close(self) -> None: ...
    def servers(self) -> list[Server]: ...
    def wait_for_server(self, name_or_udn: str, timeout: float) -> Optional[Server]: ...
    def next_event(self, timeout: float) -> Optional[Event]: ...
    def dropped_events(self) -> int: ...
    def register_local_server(self, port: int) -> None: ...
    def browse(self, server: _ServerLike, object_id: str, filter: str, start: int, count: int, sort: str) -> Page: ...
    def browse_all(self, server: _ServerLike, object_id: str, filter: str, count: int, sort: str) -> Page: ...
    def metadata(self, server: _ServerLike, object_id: str, filter: str) -> Object: ...
    def search(self, server: _ServerLike, container_id: str, criteria: str, filter: str, start: int, count: int,
               sort: str) -> Page: ...
    def search_capabilities(self, server: _ServerLike) -> str: ...
    def sort_capabilities(self, server: _ServerLike) -> str: ...
    def system_update_id(self, server: _ServerLike) -> int: ...
    def protocol_info(self, server: _ServerLike) -> ProtocolInfo: ...
    def download(self, url: str, path: str, progress: _Progress) -> None: ...
    def upload(self, server: _ServerLike, path: str, title: str, kind: int, progress: _Progress) -> None: ...
