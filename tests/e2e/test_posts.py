"""What an owner meets while writing: drafts, posts scheduled for later, post files named almost
right, and a site without a Last.fm account."""

import json
import re
import os
import signal
import socket
import time
import unittest

from porch_e2e import DOMAIN, STAMP, Server, Site, fetch

re_request = re.compile(" (GET|HEAD) /[^ ]* [0-9.]+[a-zµ]+$")
OFF_LINE = "now playing is off: LastFMUsername is empty in config.json"


class ProxyListener:
    """A loopback port standing for the way to Last.fm: it accepts nothing by itself, so a
    connection that porch makes waits in its queue, where the test finds it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]

    def connection_within(self, seconds):
        """The first connection made within `seconds`, or None when none came."""
        self.sock.settimeout(seconds)
        try:
            conn, _ = self.sock.accept()
            return conn
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


class NowPlayingOff(unittest.TestCase):
    def start(self, username, interval=1):
        site = Site()
        site.config.update({"LastFMUsername": username, "LastFMUpdateInterval": interval})
        site.write("config.json", json.dumps(site.config))
        proxy = ProxyListener()
        server = Server(site).start(proxy=proxy.url)
        self.addCleanup(site.remove)
        self.addCleanup(proxy.close)
        self.addCleanup(server.stop)
        return site, proxy, server

    def test_no_account_no_request(self):
        site, proxy, server = self.start("")
        # The proxy would hold a Last.fm request for good; the server listens at once instead.
        server.wait_ready(site.port, timeout=5)
        r = fetch(site.port, target="/api/lastfm")
        self.assertEqual((r.status, r.body), (200, b"None"))
        # Refreshes every second if there were any: none comes, and no line about one.
        self.assertIsNone(proxy.connection_within(2.5))
        server.sync_log(site.port)
        lines = server.log_lines()
        off = [l for l in lines if OFF_LINE in l]
        self.assertEqual(len(off), 1, lines)
        self.assertRegex(off[0], "^" + DOMAIN.replace(".", r"\.") + r" \| " + STAMP + " " +
                         OFF_LINE + "$")
        # Beside it only "Run on" and the request lines.
        others = [l for l in lines if OFF_LINE not in l and " Run on " not in l and
                  not re_request.search(l)]
        self.assertEqual(others, [])

        # An account set by a reload turns it on: its first request goes out.
        site.config["LastFMUsername"] = "e2e-user"
        site.write("config.json", json.dumps(site.config))
        server.proc.send_signal(signal.SIGHUP)
        held = proxy.connection_within(10)
        self.assertIsNotNone(held, server.stderr())
        held.close()
        server.wait_log("lastfm get resp err")

    def test_with_an_account_nothing_changes(self):
        site, proxy, server = self.start("e2e-user", interval=3600)
        held = proxy.connection_within(10)
        self.assertIsNotNone(held, "the first refresh asks Last.fm before the server listens")
        held.close()
        server.wait_ready(site.port)
        self.assertEqual(fetch(site.port, target="/api/lastfm").body, b"None")
        self.assertNotIn("now playing is off", server.stderr())


class ScheduledPosts(unittest.TestCase):
    def serve(self, schedule, files):
        site = Site(files=files)
        if schedule is not None:
            site.config["ScheduleFuturePosts"] = schedule
        site.write("config.json", json.dumps(site.config))
        server = Server(site).start()
        self.addCleanup(site.remove)
        self.addCleanup(server.stop)
        server.wait_ready(site.port)
        return site, server

    def post_is_served(self, port, link, text):
        r = fetch(port, target=link)
        return r.status == 200 and text.encode() in r.body

    def test_a_future_post_appears_at_its_time(self):
        now = int(time.time())
        first, second = now + 2, now + 4
        files = {"posts/1700000000_old.md": "# Old\n",
                 "posts/%d_first.md" % first: "first scheduled\n",
                 "posts/%d_second.md" % second: "second scheduled\n"}
        site, server = self.serve(True, files)
        port = site.port
        if int(time.time()) < first:
            self.assertFalse(self.post_is_served(port, "/first.md", "first scheduled"))
            index = fetch(port, target="/posts/0").body.decode()
            self.assertIn("/old.md", index)
            self.assertNotIn("/first.md", index)
            self.assertNotIn("/first.md", fetch(port, target="/feed.xml").body.decode())
        # Each comes at its time, the first one arming the timer for the second.
        for link, text, at in (("/first.md", "first scheduled", first),
                               ("/second.md", "second scheduled", second)):
            deadline = time.monotonic() + 20
            while not self.post_is_served(port, link, text):
                self.assertLess(time.monotonic(), deadline, server.stderr())
                time.sleep(0.05)
            self.assertGreaterEqual(time.time(), at, link + " came before its time")
            self.assertIn(link, fetch(port, target="/posts/0").body.decode())
            self.assertIn(link, fetch(port, target="/feed.xml").body.decode())
        server.wait_logs([r"reloaded in \d+ms: 1 post added"] * 2)

    def test_without_the_setting_a_future_post_is_served_at_once(self):
        later = int(time.time()) + 3600
        for schedule in (None, False):
            with self.subTest(schedule=schedule):
                site, server = self.serve(schedule, {"posts/%d_later.md" % later: "later\n"})
                self.assertTrue(self.post_is_served(site.port, "/later.md", "later"))
                self.assertIn("/later.md", fetch(site.port, target="/posts/0").body.decode())


if __name__ == "__main__":
    unittest.main()
