"""The kvxcps module against the three real servers of the interop LAN: run by run.sh in the
LAN's client namespace, which it names in $KVX_LAN_STATUS (lan.sh status) and $KVX_LAN_MEDIA."""

import os
import subprocess
import sys
import unittest

import kvxcps

FOUND_S = 25
EVENT_S = 10
SERVERS = ("minidlna", "gerbera", "rygel")
AUDIO = 'upnp:class derivedfrom "object.item.audioItem"'


def lan_status():
    status = {}
    with open(os.environ["KVX_LAN_STATUS"], encoding="utf-8") as lines:
        for line in lines:
            key, _, value = line.rstrip("\n").partition("=")
            status[key] = value
    return status


class Lan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.status = lan_status()
        cls.controller = kvxcps.Controller()
        cls.servers = {}
        for name in SERVERS:
            server = cls.controller.wait_for_server(cls.status[name + ".friendlyName"], timeout=FOUND_S)
            if server is None:
                cls.controller.close()
                raise AssertionError(name + " was not found")
            cls.servers[name] = server

    @classmethod
    def tearDownClass(cls):
        cls.controller.close()

    def test_the_servers_carry_their_descriptions(self):
        for name, server in self.servers.items():
            self.assertEqual("uuid:" + server.udn, self.status[name + ".udn"])
            self.assertEqual(server.location_url, self.status[name + ".description"])
            self.assertIn("MediaServer", server.device_type)
            self.assertTrue(server.model_name)
        by_udn = self.controller.wait_for_server(self.status["rygel.udn"], timeout=1)
        self.assertEqual(by_udn.friendly_name, self.status["rygel.friendlyName"])

    def test_browse_gives_objects_with_attributes(self):
        for name, server in self.servers.items():
            root = self.controller.browse(server, "0")
            self.assertGreater(len(root), 0, name)
            for obj in root:
                self.assertEqual(obj.parent_id, "0", name)
                self.assertTrue(obj.title, name)
            containers = [o for o in root if o.container]
            self.assertTrue(containers, name)
            whole = self.controller.browse_all(server, containers[0].id, page_size=1)
            self.assertEqual(len(whole), whole.total, name)

    def test_search_finds_the_tune_and_it_downloads_identical(self):
        with open(os.path.join(os.environ["KVX_LAN_MEDIA"], "music", "tone.mp3"), "rb") as f:
            source = f.read()
        for name in ("minidlna", "rygel"):
            found = self.controller.search(self.servers[name], "0", AUDIO)
            self.assertGreater(len(found), 0, name)
            res = found[0].resources[0]
            self.assertEqual(res.content_format, "audio/mpeg", name)
            path = os.path.join(os.environ["KVX_TEST_DIR"], name + ".mp3")
            progress = []
            self.controller.download(res.uri, path, progress=lambda done, total: progress.append((done, total)))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), source, name)
            self.assertTrue(progress, name)
            self.assertEqual(progress[-1][0], len(source), name)

    def test_events_bring_the_first_values_of_the_variables(self):
        wanted = {self.servers["gerbera"].udn, self.servers["rygel"].udn}  # minidlna sends none
        seen = set()
        for event in self.controller.events(timeout=EVENT_S):
            if event.kind == "variable" and event.variable.name == "SystemUpdateID":
                seen.add(event.variable.udn)
            if wanted <= seen:
                break
        self.assertEqual(wanted & seen, wanted)

    def test_the_shell_entry_point_lists_and_browses(self):
        env = dict(os.environ)
        listed = subprocess.run([sys.executable, "-m", "kvxcps", "--wait", "4", "list"], env=env,
                                capture_output=True, text=True, timeout=60, check=True)
        for name in SERVERS:
            self.assertIn(self.status[name + ".friendlyName"], listed.stdout)
        browsed = subprocess.run([sys.executable, "-m", "kvxcps", "browse", self.status["minidlna.friendlyName"]],
                                 env=env, capture_output=True, text=True, timeout=60, check=True)
        self.assertRegex(browsed.stdout, r"(?m)^container\t\S+\t")


if __name__ == "__main__":
    unittest.main()
