"""python3 -m kvxcps list | browse SERVER [OBJECT_ID] | watch [--seconds N]"""

from __future__ import annotations

import argparse
import sys
import time

from . import Controller, Error, Server


def _find(c: Controller, name: str, wait: float) -> Server:
    server = c.wait_for_server(name, wait)
    if server is None:
        seen = ", ".join(s.friendly_name for s in c.servers()) or "none"
        raise SystemExit(f"kvxcps: no server {name!r} within {wait:g} s (seen: {seen})")
    return server


def _list(c: Controller, args: argparse.Namespace) -> None:
    time.sleep(args.wait)
    for s in sorted(c.servers(), key=lambda s: s.friendly_name):
        print(f"{s.friendly_name}\t{s.udn}\t{s.model_name}\t{s.location_url}")


def _browse(c: Controller, args: argparse.Namespace) -> None:
    server = _find(c, args.server, args.wait)
    page = c.browse_all(server, args.object_id)
    for o in page:
        kind = "container" if o.container else "item"
        count = "" if o.child_count is None else f"\t{o.child_count}"
        print(f"{kind}\t{o.id}\t{o.title or ''}{count}")
    print(f"{len(page)} of {page.total}", file=sys.stderr)


def _watch(c: Controller, args: argparse.Namespace) -> None:
    end = time.monotonic() + args.seconds
    while (left := end - time.monotonic()) > 0:
        for event in c.events(timeout=left):
            if event.server is not None:
                print(f"{event.kind}\t{event.server.udn}\t{event.server.friendly_name}")
            elif event.variable is not None:
                v = event.variable
                where = f"\t{v.container_id}" if v.container_id else ""
                print(f"variable\t{v.udn}\t{v.name}{where}\t{v.value}")
            elif event.kind == "network":
                print("network\t" + " ".join(event.addresses))
            elif event.transfer is not None:
                t = event.transfer
                print(f"{event.kind}\t{t.path}\t{t.bytes}\t{t.total}")
            sys.stdout.flush()
            if time.monotonic() >= end:
                break


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m kvxcps", description="Media servers of the network.")
    parser.add_argument("--module", default="", help="load the component from this libkvxcps.so")
    parser.add_argument("--wait", type=float, default=3, help="how long to look for servers (s)")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("list", help="the servers present, one a line")
    browse = commands.add_parser("browse", help="a container's children, all of them")
    browse.add_argument("server", help="friendly name or UDN")
    browse.add_argument("object_id", nargs="?", default="0")
    watch = commands.add_parser("watch", help="every event, one a line")
    watch.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args(argv)
    try:
        with Controller(args.module) as c:
            {"list": _list, "browse": _browse, "watch": _watch}[args.command](c, args)
    except Error as e:
        print(f"kvxcps: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
