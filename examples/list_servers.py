#!/usr/bin/env python3
"""Lists every media server of the network with its top containers and how many entries each
holds, through the Python module: list_servers.py [SECONDS to look for servers, default 5]."""
import sys
import time

import kvxcps

with kvxcps.Controller() as c:  # the registered module, else the installed one
    time.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 5)
    for server in c.servers():
        print(f"{server.friendly_name} ({server.udn})")
        try:
            for top in c.browse_all(server, "0"):
                if top.container:
                    print(f"  {top.title}: {c.browse(server, top.id, count=1).total} entries")
        except kvxcps.Error as e:
            print(f"  {e}")
