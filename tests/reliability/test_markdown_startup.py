"""Pathological Markdown as post files of 1, 2 and 4 MB: start-up still finishes, the server
answers, and the post's page holds the converted text. The time from launch to the first
accepted connection is printed per MB, less the start-up time of a site without posts; nothing
is asserted about it (the figures are for reading: they should stay flat as the size doubles).

PORCH_MD_KINDS (comma-separated names from pathological.KINDS) narrows the shapes, so that CTest
can run them as separate tests; PORCH_MD_SIZES (MB, comma-separated) overrides the sizes."""

import os
import socket
import time
import unittest

from pathological import KINDS
from rel_common import Server, Site, fetch

MB = 1 << 20
SIZES = [int(s) for s in os.environ.get("PORCH_MD_SIZES", "1,2,4").split(",")]
CHOSEN = [k for k in os.environ.get("PORCH_MD_KINDS", ",".join(KINDS)).split(",") if k]


def timed_start(site, timeout=240):
    """Starts the server; returns it and the seconds until it first accepted a connection
    (polled every 2 ms, finer than the harness's wait)."""
    server = Server(site)
    t0 = time.monotonic()
    server.start()
    while True:
        try:
            socket.create_connection(("127.0.0.1", site.port), timeout=1).close()
            return server, time.monotonic() - t0
        except OSError:
            pass
        if server.proc.poll() is not None or time.monotonic() - t0 > timeout:
            server.stop()
            raise AssertionError("porch did not start; stderr:\n" + server.stderr()[-2000:])
        time.sleep(0.002)


class PathologicalPosts(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        site = Site()
        server, cls.baseline = timed_start(site)
        server.stop()
        site.remove()

    def test_start_up_finishes(self):
        rows = []
        for kind in CHOSEN:
            for size in SIZES:
                with self.subTest(kind=kind, mb=size):
                    text = KINDS[kind](size * MB)
                    self.assertEqual(len(text), size * MB)
                    link = "/%s-%dmb.md" % (kind, size)
                    site = Site(files={"posts/1700000000_%s" % link[1:]: text})
                    server = None
                    try:
                        server, took = timed_start(site)
                        self.assertEqual(fetch(site.port, "GET", "/").status, 200)
                        page = fetch(site.port, "GET", link)
                        self.assertEqual(page.status, 200, server.stderr()[-1000:])
                        # The whole post made it into the page, not a stub or an error text.
                        self.assertGreater(len(page.body), size * MB // 2)
                        self.assertTrue(server.alive())
                        rows.append((kind, size, took))
                    finally:
                        if server:
                            server.stop()
                        site.remove()
        print("\nstart-up without posts: %.3fs" % self.baseline)
        print("%-20s %4s %9s %9s" % ("shape", "MB", "start s", "s per MB"))
        for kind, size, took in rows:
            print("%-20s %4d %9.3f %9.3f" % (kind, size, took, (took - self.baseline) / size))


if __name__ == "__main__":
    unittest.main()
