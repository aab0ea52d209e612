"""The Python module's client of the API benchmark: CALLS Browses of the benchmark server's items,
each object's title and first resource read once, as a script does. Prints "call MS" lines.
    python_browse.py MODULE_PATH PORT CALLS"""
import sys
import time

import kvxcps

UDN = "be0c0a91-0000-4000-8000-000000000001"

module, port, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with kvxcps.Controller(module) as c:
    c.register_local_server(port)
    if c.wait_for_server(UDN, timeout=10) is None:
        sys.exit("the benchmark server was not entered")
    for _ in range(calls):
        begin = time.perf_counter()
        page = c.browse(UDN, "64$1")
        for obj in page:
            obj.title, obj.resources[0].uri
        print(f"call {(time.perf_counter() - begin) * 1000:.3f}")
