"""The kvxcps module with no server to find: run by run.sh in a network namespace of its own."""

import os
import threading
import time
import unittest

import kvxcps

WAIT_S = 0.3


class Offline(unittest.TestCase):
    def setUp(self):
        self.controller = kvxcps.Controller()
        self.addCleanup(self.controller.close)

    def test_finds_no_server_and_waits_only_as_long_as_asked(self):
        self.assertEqual(self.controller.servers(), [])
        start = time.monotonic()
        self.assertIsNone(self.controller.wait_for_server("uuid:nobody", timeout=WAIT_S))
        self.assertLess(time.monotonic() - start, WAIT_S + 2)
        self.assertEqual(list(self.controller.events(timeout=WAIT_S)), [])

    def test_failures_raise_the_one_error_type_with_its_parts(self):
        with self.assertRaises(kvxcps.Error) as raised:
            self.controller.browse("uuid:nobody", "0")
        self.assertEqual(raised.exception.hresult, 0x80070057)
        self.assertEqual(raised.exception.action, "Browse")
        self.assertIn("nobody", raised.exception.message)
        self.assertIsInstance(raised.exception, RuntimeError)
        with self.assertRaises(ValueError):
            self.controller.upload("uuid:nobody", "/dev/null", kind="sculpture")

    def test_a_download_that_fails_raises_and_reports_its_outcome(self):
        path = os.path.join(os.environ.get("KVX_TEST_DIR", "/tmp"), "never.bin")
        progress = []
        with self.assertRaises(kvxcps.Error) as raised:
            self.controller.download("http://127.0.0.1:9/none", path, progress=lambda d, t: progress.append(d))
        self.assertEqual(raised.exception.action, "DownloadFile")
        self.assertFalse(os.path.exists(path))
        done = [e for e in self.controller.events(timeout=WAIT_S) if e.kind == "transfer_done"]
        self.assertEqual(len(done), 1)
        self.assertEqual(done[0].transfer.kind, "download")
        self.assertNotEqual(done[0].transfer.result, 0)
        self.assertEqual(done[0].transfer.path, path)

    def test_other_threads_may_call_while_one_waits_for_events(self):
        found = []
        waiter = threading.Thread(target=lambda: found.extend(self.controller.events(timeout=1)))
        waiter.start()
        for _ in range(20):  # the GIL is free while the waiter waits
            self.assertEqual(self.controller.servers(), [])
        waiter.join(timeout=5)
        self.assertFalse(waiter.is_alive())
        self.assertEqual(found, [])

    def test_a_closed_controller_refuses_calls_and_another_may_open(self):
        self.controller.close()
        with self.assertRaises(kvxcps.Error) as raised:
            self.controller.servers()
        self.assertIn("closed", raised.exception.message)
        with kvxcps.Controller() as again:  # one component at a time may be open in a process
            self.assertEqual(again.servers(), [])


class Creation(unittest.TestCase):
    def test_a_module_that_cannot_be_loaded_raises(self):
        with self.assertRaises(kvxcps.Error) as raised:
            kvxcps.Controller(module_path="/nonexistent/libkvxcps.so")
        self.assertIn("/nonexistent/libkvxcps.so", raised.exception.message)


if __name__ == "__main__":
    unittest.main()
