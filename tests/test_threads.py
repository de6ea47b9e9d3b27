"""Two threads driving one DType. Under the interpreter lock their calls interleave wherever the codec or
the stream runs Python code: here both let the other thread run in the middle of every call, and the
switch interval is tiny. Nothing may crash, and every byte written must come out of one clear()."""
import sys
import threading
import time

import pytest

from brackwell.common.dtypes.objects.dtype import DType

ROUNDS = 3000
ROWS = 4


@pytest.fixture(autouse=True)
def frequent_switches():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def let_others_run():
    time.sleep(0)  # releases the interpreter lock


class Int8Codec:
    name = "Int8"

    def read(self, fileobj, *params):
        let_others_run()
        return fileobj.read(1)[0]

    def write(self, value, *params):
        let_others_run()
        return b"\x00" if value is None else bytes([value % 256])


class Zeros:
    """An endless stream of zero bytes: null flags that say "not null", values 0, lengths 0."""

    def read(self, size):
        let_others_run()
        return bytes(size)


def run_together(*workers):
    """Runs each worker(round) for ROUNDS rounds, all in threads of their own, started together.
    Returns the exceptions they raised."""
    start = threading.Barrier(len(workers))
    errors = []

    def run(worker):
        start.wait()
        try:
            for round_number in range(ROUNDS):
                worker(round_number)
                let_others_run()  # so that neither thread runs all its rounds alone
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=run, args=(worker,)) for worker in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def test_writers_and_clears_lose_no_bytes():
    obj = DType(None, Int8Codec(), True, 1, None, None, None, None)
    codecs = [Int8Codec(), Int8Codec()]
    bodies = []

    def writer(round_number):
        obj.write(round_number)  # one flag byte and one value byte
        obj.tell()

    def writer_clearer_and_assigner(round_number):
        obj.write(None if round_number % 3 else round_number)
        if round_number % 7 == 0:
            bodies.append(obj.clear())
        obj.dtype = codecs[round_number % 2]
        obj.precision, obj.scale, obj.tzinfo = round_number, str(round_number), None
        obj.name, obj.is_float = "Int8", 0
        obj.nullable_map = []

    assert run_together(writer, writer_clearer_and_assigner) == []
    assert obj.pos == sum(map(len, obj.nullable_buffer + obj.writable_buffer))
    bodies.append(obj.clear())
    assert sum(map(len, bodies)) == 2 * 2 * ROUNDS
    assert (obj.pos, obj.total_rows, obj.nullable_buffer, obj.writable_buffer) == (0, 0, [], [])


def test_reads_survive_reinitialisation():
    def arguments():
        return Zeros(), Int8Codec(), True, 1, None, None, None, None, ROWS

    obj = DType(*arguments())
    results = []

    def reader(round_number):
        if round_number % 5 == 0:
            obj.skip()
        try:
            results.append(obj.read())
        except IndexError:
            # The null map was replaced while it was being loaded, so the new one holds fewer flags.
            results.append(IndexError)

    def reinitialiser(round_number):
        # One read spans several rounds of this thread; most rounds leave the map alone, so that
        # reads both fail and succeed.
        if round_number % 16 == 0:
            obj.__init__(*arguments())
        elif round_number % 16 == 8:
            obj.nullable_map = []
        else:
            obj.fileobj, obj.precision = Zeros(), round_number

    assert run_together(reader, reinitialiser) == []
    assert len(results) == ROUNDS
    assert all(rows is IndexError or rows == [0] * ROWS for rows in results)
