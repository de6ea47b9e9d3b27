"""The peers, used as black boxes through their public interfaces.

clickhouse-driver: its column objects (made by type name, as the driver makes them for a query) read and
write a column body over its own buffered streams, here fed from and flushed to memory; a body starts
with the column's state prefix (LowCardinality's dictionary version), as in a block.
ClickHouse itself, through chdb: it reads a Native file and writes a table as Native. It builds no
Python objects, so its times are the distance to the limit, not a target.
"""
import types

_BUFFER_SIZE = 1 << 20  # the driver's own default for its socket buffers


class _MemorySocket:
    """What the driver's reader takes for a socket: it receives the given bytes."""

    def __init__(self, data):
        self._view = memoryview(data)
        self._position = 0

    def recv_into(self, buffer, size=0):
        size = min(len(buffer), size or len(buffer), len(self._view) - self._position)
        buffer[:size] = self._view[self._position:self._position + size]
        self._position += size
        return size


class _MemorySink(bytearray):
    """What the driver's writer takes for a socket: it keeps what is sent."""

    sendall = bytearray.extend


class Driver:
    name = "clickhouse-driver"

    def __init__(self):
        from clickhouse_driver import Client
        from clickhouse_driver.bufferedreader import BufferedSocketReader
        from clickhouse_driver.bufferedwriter import BufferedSocketWriter
        from clickhouse_driver.columns.service import get_column_by_spec

        self._reader, self._writer, self._column = BufferedSocketReader, BufferedSocketWriter, get_column_by_spec
        # A client's default settings; making a client opens no connection. Date and time columns ask
        # the server for its time zone, which a connected client would know.
        self._context = Client("localhost").connection.context
        self._context.server_info = types.SimpleNamespace(get_timezone=lambda: "UTC")

    def read(self, type_name, body, rows):
        reader = self._reader(_MemorySocket(body), _BUFFER_SIZE)
        column = self._column(type_name, {"context": self._context})
        column.read_state_prefix(reader)
        return column.read_data(rows, reader)

    def write(self, type_name, values):
        sink = _MemorySink()
        writer = self._writer(sink, _BUFFER_SIZE)
        column = self._column(type_name, {"context": self._context})
        column.write_state_prefix(writer, values)
        column.write_data(values, writer)
        writer.flush()
        return sink


class ClickHouse:
    name = "chdb"

    def __init__(self):
        from chdb import session

        self._session = session.Session()
        self._tables = 0

    def close(self):
        self._session.close()

    def rewrite(self, path):
        """The Native file as ClickHouse itself writes the rows of `path`."""
        return self._session.query(f"SELECT * FROM file({_quote(path)}, Native)", "Native").bytes()

    def load(self, path):
        """A table in memory holding the rows of the Native file `path`; returns its name."""
        self._tables += 1
        table = f"bench_{self._tables}"
        self._session.query(f"CREATE TABLE {table} ENGINE = Memory AS SELECT * FROM file({_quote(path)}, Native)")
        return table

    def drop(self, table):
        self._session.query(f"DROP TABLE {table}")

    def read(self, path):
        """Reads and decodes every column of the Native file, and outputs nothing."""
        self._session.query(f"SELECT * FROM file({_quote(path)}, Native)", "Null")

    def write(self, table):
        return self._session.query(f"SELECT * FROM {table}", "Native").bytes()


def _quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"
