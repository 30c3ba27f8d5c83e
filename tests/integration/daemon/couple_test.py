"""File transfers and clipboard posts between two real korvaned daemons (couple.py): each in a
network namespace of its own on a veth pair, with its own session bus, keyring and folders,
signed in to one account and paired over "core.sock". Side a grants message, send_file and
clipboard; side b grants message and clipboard only, so a may send b files and b may not send a
any. argv: [test names]; the environment names the binary (KORVANED), protoc and the .proto root.
Needs root; skipped otherwise."""
import itertools
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import couple  # noqa: E402

GRANTS_A = ["message", "send_file", "clipboard"]
GRANTS_B = ["message", "clipboard"]


def write_file(path, size, sparse=False):
    with open(path, "wb") as f:
        if sparse:
            f.truncate(size)
        else:
            f.write(os.urandom(size))
    return path


def write_png(path, size):
    """A file of `size` bytes that passes for a PNG image: the signature, then random bytes."""
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(size - 8))
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


class CoupleTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")

    def make_couple(self):
        c = couple.Couple()
        self.addCleanup(c.close)
        return c

    def paired(self):
        """A couple paired, and settled: right after the pairing a clipboard post crosses each
        way (each side posting again every half second while its post is refused for want of a
        set-up conversation), which every case that starts here checks on the way."""
        c = self.make_couple()
        c.pair(GRANTS_A, GRANTS_B)
        started = time.monotonic()
        for sender, receiver in ((c.a, c.b), (c.b, c.a)):
            self.post_until_it_crosses(sender, receiver, f"copied on {sender.name} after pairing")
        print(f"clipboard posts crossed both ways {time.monotonic() - started:.2f} s after pairing", file=sys.stderr)
        return c

    def post_until_it_crosses(self, sender, receiver, text, timeout=15.0):
        started = time.monotonic()
        tried = []  # each attempt's time and the sender's errors, for the failure message
        while True:
            marks = sender.mark(), receiver.mark()
            posted = f"{text} #{len(tried) + 1}"
            sender.command("post_clipboard", text=posted, sensitive=False)
            arrived = lambda e: e["entry"]["text"] == posted  # noqa: E731
            if receiver.wait("clipboard_received", arrived, since=marks[1], timeout=0.5):
                return
            errors = sender.errors(marks[0])
            tried.append((round(time.monotonic() - started, 2), errors))
            if not errors:
                # Taken: it must arrive. The first post taken after the conversation was set up
                # usually arrives at once, but has been seen to take up to about 6 s.
                self.assertIsNotNone(receiver.wait("clipboard_received", arrived, since=marks[1], timeout=15),
                                     f"a post {sender.name} took never arrived; attempts: {tried}")
                return
            # Until the pair's conversation is set up a post is refused, and says so.
            self.assertEqual(errors, ["permission_denied"], f"attempts: {tried}")
            self.assertLess(time.monotonic() - started, timeout, f"no post from {sender.name} crossed: {tried}")

    def downloads(self, side):
        return sorted(os.listdir(side.downloads))

    def transfer_state(self, side, transfer_id):
        """The state the side's transfer list gives the transfer, or None when it is not listed."""
        mark = side.mark()
        side.command("list_transfers")
        listed = side.expect("transfers_snapshot", since=mark, timeout=10)
        states = [t["state"] for t in listed["transfers"] if t["transfer_id"] == transfer_id]
        return states[0] if states else None

    def offer(self, sender, receiver, path, timeout=20.0):
        """a offers the file to b; b's file_offer_received for it."""
        mark = receiver.mark()
        sender.command("offer_file", source_path=path, recipients=[sender.peer])
        name = os.path.basename(path)
        return receiver.expect("file_offer_received", lambda e: e["file_name"] == name, since=mark, timeout=timeout)

    def test_a_file_offered_at_once_after_pairing_lands_whole(self):
        # The offer goes out as soon as the sender read its pairing_completed, three pairings in a
        # row: each file is announced to the peer, accepted, and lands byte for byte.
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                c = self.make_couple()
                try:
                    source = write_file(os.path.join(c.a.home, f"early-{attempt}.bin"), 3 * 1048576 + 12345)
                    mark = c.b.mark()
                    sent = {}

                    def offer_now(completed, read_at, c=c, source=source):
                        c.a.command("offer_file", source_path=source, recipients=[c.a.peer])
                        sent["at"] = time.monotonic()
                        sent["after_ms"] = (sent["at"] - read_at) * 1000

                    c.pair(GRANTS_A, GRANTS_B, on_a_completed=offer_now)
                    self.assertLess(sent["after_ms"], 100)
                    offered, offered_at = c.b.events.wait_timed("file_offer_received", since=mark, timeout=30)
                    self.assertIsNotNone(offered, f"the offer never reached the peer; sender's errors: "
                                                  f"{c.a.errors(0)}")
                    print(f"offered at once after pairing: announced to the peer "
                          f"{offered_at - sent['at']:.2f} s after it was offered", file=sys.stderr)
                    c.b.command("accept_file_offer", transfer_id=offered["transfer_id"],
                                destination_directory=c.b.downloads)
                    # A pull of a few chunks takes well under a second, but under load it has
                    # been seen to stall for as long as 23 s.
                    done = c.b.expect("file_transfer_completed", lambda e: e["transfer_id"] == offered["transfer_id"],
                                      since=mark, timeout=60)
                    self.assertEqual(done["path"], os.path.join(c.b.downloads, os.path.basename(source)))
                    self.assertEqual(read(done["path"]), read(source))
                finally:
                    c.close()

    def test_an_offer_without_the_send_file_grant_is_refused(self):
        # b never granted itself send_file toward a: its offer is refused with an error, and a
        # hears of no offer.
        c = self.paired()
        source = write_file(os.path.join(c.b.home, "not-granted.bin"), 1000)
        marks = c.a.mark(), c.b.mark()
        c.b.command("offer_file", source_path=source, recipients=[c.b.peer])
        self.assertIsNotNone(c.b.wait("error", since=marks[1], timeout=5), "no error for an offer not granted")
        self.assertEqual(c.b.errors(marks[1]), ["permission_denied"])
        self.assertIsNone(c.a.wait("file_offer_received", since=marks[0], timeout=2))

    def test_a_declined_offer_cannot_be_accepted_later(self):
        c = self.paired()
        source = write_file(os.path.join(c.a.home, "declined.bin"), 200_000)
        offered = self.offer(c.a, c.b, source)
        mine = lambda e: e["transfer_id"] == offered["transfer_id"]  # noqa: E731
        marks = c.a.mark(), c.b.mark()
        c.b.command("cancel_transfer", transfer_id=offered["transfer_id"])
        c.b.expect("file_transfer_cancelled", mine, since=marks[1], timeout=5)
        # Declining tells the sender, which releases its offer rather than offering it again later.
        c.a.expect("file_offer_released", mine, since=marks[0], timeout=10)
        mark = c.b.mark()
        c.b.command("accept_file_offer", transfer_id=offered["transfer_id"], destination_directory=c.b.downloads)
        self.assertIsNotNone(c.b.wait("error", lambda e: e["code"] == "invalid_input", since=mark, timeout=5),
                             f"accepting a declined offer was not refused: {c.b.events.since(mark)}")
        self.assertIsNone(c.b.wait("file_transfer_completed", since=mark, timeout=3))
        self.assertEqual(self.downloads(c.b), [])

    def test_a_withdrawn_offer_fails_the_receipt_and_its_partial_file_goes(self):
        # A file of 300 MiB (sparse on the sender's disk) takes several seconds to pull; the sender
        # withdraws it before the receiver accepts, or once 8 MiB of it arrived. Either way the
        # receiving side gives the transfer up within seconds: it fails (or its acceptance is
        # refused), no receipt stays active, and neither the partial nor a final file remains.
        c = self.paired()
        for case in ("before acceptance", "during the pull"):
            with self.subTest(case=case):
                source = write_file(os.path.join(c.a.home, case.replace(" ", "-") + ".bin"), 300 << 20, sparse=True)
                offered = self.offer(c.a, c.b, source, timeout=60)
                transfer = offered["transfer_id"]
                mine = lambda e, t=transfer: e["transfer_id"] == t  # noqa: E731
                mark = c.b.mark()
                if case == "during the pull":
                    c.b.command("accept_file_offer", transfer_id=transfer, destination_directory=c.b.downloads)
                    c.b.expect("file_transfer_progress", lambda e, t=transfer: mine(e) and e["transferred_bytes"] >= 8 << 20,
                               since=mark, timeout=30)
                    self.assertEqual(len(self.downloads(c.b)), 1)  # the partial file
                mark_a = c.a.mark()
                withdrawn = time.monotonic()
                c.a.command("withdraw_file_offer", transfer_id=transfer)
                c.a.expect("file_offer_released", mine, since=mark_a, timeout=10)
                if case == "before acceptance":
                    c.b.command("accept_file_offer", transfer_id=transfer, destination_directory=c.b.downloads)
                given_up = lambda: (any(mine(e) for e in c.b.events.since(mark, "file_transfer_failed"))  # noqa: E731
                                    or c.b.errors(mark))
                end = time.monotonic() + 5
                while not given_up() and time.monotonic() < end:
                    time.sleep(0.05)
                self.assertTrue(given_up(), f"the receipt was not given up: {self.transfer_state(c.b, transfer)}")
                print(f"withdrawn {case}: given up {time.monotonic() - withdrawn:.2f} s after the withdrawal "
                      f"({c.b.errors(mark) or 'failed'})", file=sys.stderr)
                self.assertNotEqual(self.transfer_state(c.b, transfer), "active")
                self.assertIsNone(c.b.wait("file_transfer_completed", mine, since=mark, timeout=1))
                self.assertEqual(self.downloads(c.b), [])

    def test_a_clipboard_image_withdrawn_during_its_pull_fails_the_receipt(self):
        # b grants a the clipboard and not send_file. b posts an image of 16 MiB, the largest there
        # is; a pulls it (b's sending held to 20 Mbit/s, so that the pull takes seconds) and b
        # withdraws it once 2 MiB arrived. Once the offer is released nothing on b names the
        # clipboard grant, yet a's next chunk request is still answered: within seconds a's receipt
        # fails and its partial file is gone.
        c = self.paired()
        image = write_png(os.path.join(c.b.home, "large.png"), 16 << 20)
        into = os.path.join(c.a.home, "clipboard-images")
        os.makedirs(into)
        marks = c.a.mark(), c.b.mark()
        c.b.command("post_clipboard_image", source_path=image)
        offered = c.a.expect("clipboard_image_offered", since=marks[0], timeout=20)
        transfer = offered["transfer_id"]
        mine = lambda e: e["transfer_id"] == transfer  # noqa: E731
        c.b.limit_rate("20mbit")
        try:
            c.a.command("accept_file_offer", transfer_id=transfer, destination_directory=into)
            c.a.expect("file_transfer_progress", lambda e: mine(e) and e["transferred_bytes"] >= 2 << 20,
                       since=marks[0], timeout=30)
            self.assertEqual(len(os.listdir(into)), 1)  # the partial file
            withdrawn = time.monotonic()
            c.b.command("withdraw_file_offer", transfer_id=transfer)
        finally:
            c.b.limit_rate(None)
        c.b.expect("file_offer_released", mine, since=marks[1], timeout=10)
        failed, failed_at = c.a.events.wait_timed("file_transfer_failed", mine, since=marks[0], timeout=5)
        self.assertIsNotNone(failed, f"the receipt was not given up; a's events: "
                                     f"{[e['event'] for e in c.a.events.since(marks[0])][-8:]}, "
                                     f"in its folder: {os.listdir(into)}")
        print(f"a clipboard image withdrawn during its pull: the receipt failed {failed_at - withdrawn:.2f} s "
              f"after the withdrawal", file=sys.stderr)
        self.assertIsNone(c.a.wait("file_transfer_completed", mine, since=marks[0], timeout=1))
        self.assertEqual(os.listdir(into), [])
        self.assertEqual(c.a.errors(marks[0]), [])

    def test_an_offer_made_while_the_peer_is_away_lands_after_the_sender_restarts(self):
        # The two pair with b's UDP cut (pairing goes over TCP; the peer transport cannot reach b),
        # so their direct conversation is never set up. a offers b a file, which waits for it; a's
        # daemon is stopped and started again; then b's UDP passes again. The offer reaches b, and
        # accepted there the file lands whole.
        c = self.make_couple()
        c.b.cut_udp()
        try:
            c.pair(GRANTS_A, GRANTS_B)
            source = write_file(os.path.join(c.a.home, "while-away.bin"), 3 * 1048576 + 77)
            marks = c.a.mark(), c.b.mark()
            c.a.command("offer_file", source_path=source, recipients=[c.a.peer])
            self.assertIsNone(c.b.wait("file_offer_received", since=marks[1], timeout=5))
            self.assertEqual(c.a.errors(marks[0]), [])
            c.a.stop()
            c.a.start()
        finally:
            c.b.cut_udp(False)
        back = time.monotonic()
        offered, offered_at = c.b.events.wait_timed("file_offer_received", since=marks[1], timeout=60)
        if offered is None:
            self.post_until_it_crosses(c.a, c.b, "copied on a once b was back", timeout=30)
            self.fail(f"the offer never reached the peer, though their conversation is set up (a clipboard "
                      f"post crossed); sender's errors: {c.a.errors(0)}")
        print(f"an offer made while the peer was away, the sender restarted: announced "
              f"{offered_at - back:.2f} s after the peer was back", file=sys.stderr)
        self.assertEqual(offered["file_name"], os.path.basename(source))
        c.b.command("accept_file_offer", transfer_id=offered["transfer_id"], destination_directory=c.b.downloads)
        done = c.b.expect("file_transfer_completed", lambda e: e["transfer_id"] == offered["transfer_id"],
                          since=marks[1], timeout=60)
        self.assertEqual(read(done["path"]), read(source))
        # Offered once: no second announcement of it.
        self.assertEqual(len(c.b.events.since(marks[1], "file_offer_received")), 1)

    def test_a_partial_file_a_kill_left_behind_goes_at_the_next_start(self):
        # b pulls a file of 48 MiB from a (a's sending held to 20 Mbit/s, so that the pull takes
        # seconds). Once 4 MiB arrived b's daemon is killed with SIGKILL, and its receipt is left
        # cancelled (then failed) with the partial file in place: what a kill between a cancel's
        # or a failure's first step (the receipt out of active) and its removal of the file
        # leaves, a window too narrow to hit by timing. Started again, b removes the partial file
        # and the receipt, and tells a, which releases its offer.
        c = self.paired()
        for state, code in (("cancelled", 3), ("failed", 4)):
            with self.subTest(state=state):
                source = write_file(os.path.join(c.a.home, f"left-{state}.bin"), 48 << 20, sparse=True)
                offered = self.offer(c.a, c.b, source)
                transfer = offered["transfer_id"]
                mine = lambda e, t=transfer: e["transfer_id"] == t  # noqa: E731
                marks = c.a.mark(), c.b.mark()
                c.a.limit_rate("20mbit")
                try:
                    c.b.command("accept_file_offer", transfer_id=transfer, destination_directory=c.b.downloads)
                    c.b.expect("file_transfer_progress", lambda e: mine(e) and e["transferred_bytes"] >= 4 << 20,
                               since=marks[1], timeout=30)
                    c.b.stop(kill=True)
                finally:
                    c.a.limit_rate(None)
                partial = os.path.join(c.b.downloads, f".korvane-{transfer}.partial")
                self.assertEqual(self.downloads(c.b), [os.path.basename(partial)])
                c.b.sql(f"UPDATE file_receipts SET state = {code} WHERE hex(transfer_id) = "
                        f"'{transfer.replace('-', '').upper()}';")
                self.assertEqual(c.b.sql(f"SELECT state FROM file_receipts WHERE hex(transfer_id) = "
                                         f"'{transfer.replace('-', '').upper()}';"), [str(code)])
                started = time.monotonic()
                c.b.start()
                end = started + 10
                while os.path.exists(partial) and time.monotonic() < end:
                    time.sleep(0.05)
                self.assertFalse(os.path.exists(partial), f"the partial file stayed; b's folder: {self.downloads(c.b)}")
                print(f"a receipt left {state} by a kill: its partial file gone {time.monotonic() - started:.2f} s "
                      f"after the start began", file=sys.stderr)
                self.assertEqual(self.downloads(c.b), [])
                self.assertIsNone(self.transfer_state(c.b, transfer))
                c.a.expect("file_offer_released", mine, since=marks[0], timeout=30)

    def test_the_longest_clipboard_text_crosses_and_one_byte_more_is_refused(self):
        # The limit is the one the sender itself enforces: the longest ASCII text it takes without
        # refusing it as invalid input, found by bisection. That text arrives on the peer whole; one
        # byte more is refused before the sender's own history shows it.
        c = self.paired()
        probes = itertools.count(1)

        def post(length):
            """Posts a fresh text of `length` bytes from a; its text and whether a refused it
            (an invalid_input error, and the text not in a's history)."""
            tag = f"{next(probes)}:"
            text = (tag + "x" * length)[:length]
            mark = c.a.mark()
            c.a.command("post_clipboard", text=text, sensitive=False)
            end = time.monotonic() + 5
            while True:
                shown = any(e["text"] == text for s in c.a.events.since(mark, "clipboard_snapshot")
                            for e in s["entries"])
                refused = "invalid_input" in c.a.errors(mark)
                if shown or refused:
                    time.sleep(0.2)  # anything the post publishes after
                    shown = any(e["text"] == text for s in c.a.events.since(mark, "clipboard_snapshot")
                                for e in s["entries"])
                    self.assertFalse(shown and refused, f"a post of {length} bytes was shown and refused")
                    return text, refused, mark
                self.assertLess(time.monotonic(), end, f"a post of {length} bytes gave no answer")
                time.sleep(0.02)

        low, high = 32568, 65536  # a text of 32,568 bytes has always crossed; 64 KiB never fitted
        self.assertFalse(post(low)[1], "a text of 32,568 bytes was refused")
        self.assertTrue(post(high)[1], "a text of 64 KiB was taken")
        while high - low > 1:
            middle = (low + high) // 2
            if post(middle)[1]:
                high = middle
            else:
                low = middle
        print(f"the longest clipboard text the sender takes: {low} bytes", file=sys.stderr)
        mark_b = c.b.mark()
        text, refused, mark = post(low)
        errors = c.a.errors(mark)
        arrived = c.b.wait("clipboard_received", lambda e: e["entry"]["text"] == text, since=mark_b, timeout=10)
        self.assertIsNotNone(arrived, f"the longest text taken ({low} bytes) never arrived; sender's errors: {errors}")
        self.assertEqual(errors, [])
        self.assertTrue(post(low + 1)[1])


if __name__ == "__main__":
    # A run stopped by its time limit still removes what it made.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    names = [f"CoupleTest.{n}" for n in sys.argv[1:]] or ["CoupleTest"]
    suite = unittest.defaultTestLoader.loadTestsFromNames(names, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
