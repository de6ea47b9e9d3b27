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
        # A revision of 0: blocks as a Native file holds them, without the block info a server sends.
        self._context.server_info = types.SimpleNamespace(get_timezone=lambda: "UTC", revision=0, used_revision=0)

    def read(self, type_name, body, rows):
        reader = self._reader(_MemorySocket(body), _BUFFER_SIZE)
        column = self._column(type_name, {"context": self._context})
        column.read_state_prefix(reader)
        return column.read_data(rows, reader)

    def read_blocks(self, data):
        """Every block of a Native stream, read by the driver's block reader; returns the number of rows."""
        from clickhouse_driver.streams.native import BlockInputStream

        socket = _MemorySocket(data)
        reader = self._reader(socket, _BUFFER_SIZE)
        stream = BlockInputStream(reader, self._context)
        rows = 0
        while socket._position < len(data) or reader.position < reader.current_buffer_size:
            rows += stream.read().num_rows
        return rows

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


# ---- the columnar peers ----------------------------------------------------------------------------

_ARROW_SETTINGS = ("output_format_arrow_string_as_string = 1, output_format_arrow_low_cardinality_as_dictionary = 1")


class ClickHouseArrow(ClickHouse):
    """ClickHouse converting between Native and ArrowStream files. Each conversion is one query, so its
    time includes starting the query and reading its input file from the page cache, not only the
    conversion; `decode` (the same Native file read to the Null format) shows what that part costs."""

    def native_to_arrow(self, path):
        return self._session.query(f"SELECT * FROM file({_quote(path)}, Native) SETTINGS {_ARROW_SETTINGS}",
                                   "ArrowStream").bytes()

    def arrow_to_native(self, path, structure=None):
        source = f"file({_quote(path)}, ArrowStream" + (f", {_quote(structure)})" if structure else ")")
        return self._session.query(f"SELECT * FROM {source}", "Native").bytes()

    def native(self, select):
        return self._session.query(select, "Native").bytes()


class _ChunkSource:
    """What clickhouse-connect's response buffer reads from: a response's chunks, here one in memory."""

    def __init__(self, data):
        self.gen = iter([data])

    def close(self):
        pass


class Connect:
    """clickhouse-connect on Native bytes without a server. Reading: its Rust core's decoder handing Arrow
    over the C stream interface (`_ch_core.ColBatch.decode_native`), and the query result paths that give
    NumPy arrays and pandas frames (`NativeTransform.parse_response` on a response buffer, as a query
    over HTTP uses it) with the Rust codec. Writing: the insert path from a pandas frame
    (`NativeTransform.build_insert`), and the Rust core's block encoder from NumPy arrays."""

    name = "clickhouse-connect"

    def __init__(self):
        import _ch_core
        import clickhouse_connect.common
        from clickhouse_connect.datatypes.registry import get_from_name
        from clickhouse_connect.driver.buffer import ResponseBuffer
        from clickhouse_connect.driver.insert import InsertContext
        from clickhouse_connect.driver.query import QueryContext
        from clickhouse_connect.driver.transform import NativeTransform

        clickhouse_connect.common.set_setting("native_codec", "rust")
        self._core, self._get_type, self._buffer = _ch_core, get_from_name, ResponseBuffer
        self._insert_context, self._query_context, self._transform = InsertContext, QueryContext, NativeTransform

    def decode(self, data):
        return self._core.ColBatch.decode_native(data)

    def arrow_table(self, data):
        import pyarrow

        return pyarrow.RecordBatchReader.from_stream(self.decode(data)).read_all()

    def _result(self, data, **options):
        return self._transform.parse_response(self._buffer(_ChunkSource(data)),
                                              self._query_context(use_numpy=True, **options))

    def numpy(self, data):
        return self._result(data).np_result

    def pandas(self, data):
        return self._result(data, as_pandas=True).df_result

    def insert_pandas(self, frame, type_names):
        """The Native block of an insert of `frame`, without the INSERT statement sent before it."""
        context = self._insert_context("t", list(frame.columns), [self._get_type(t) for t in type_names], data=frame)
        chunks = list(self._transform.build_insert(context))
        return b"".join(chunks[1:] if chunks and chunks[0].startswith(b"INSERT") else chunks)

    def encode_numpy(self, names, type_names, arrays, rows):
        return self._core.encode_native_block(names, type_names, arrays, rows)


class NumpyDriver(Driver):
    """clickhouse-driver with `use_numpy`: its NumPy columns read a body into an array and write one.
    For types it has no NumPy column for, it falls back to its Python objects; `has_numpy` tells."""

    def __init__(self):
        super().__init__()
        from clickhouse_driver import Client

        context = Client("localhost", settings={"use_numpy": True}).connection.context
        context.server_info = self._context.server_info
        self._context = context

    def has_numpy(self, type_name):
        import logging

        logging.getLogger("clickhouse_driver").disabled = True  # its warning about the fallback
        return type(self._column(type_name, {"context": self._context})).__name__.startswith("Numpy")
