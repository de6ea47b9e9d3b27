// libFuzzer target for the block reader: embeds the interpreter and feeds each input to
// brackwell.native.read_blocks, once with String values decoded and Map values as dicts, and once
// with both as stored (bytes, (key, value) pairs), whose blocks are written back through write_block,
// then to read_arrow with each layout of strings and
// once more as a stream read in pieces, then as ClickHouse's compressed blocks
// (brackwell.compression.CompressedReader) to read_blocks, once with the checksums verified and once
// without, so that mutated blocks reach the size checks and the decompressors. A well-formed stream is
// read, a malformed one refused with NativeFormatError (or ClickHouseError, for the text of the error
// that ClickHouse ends an HTTP response with, or CompressionError, for the compressed blocks); any other
// exception aborts, so libFuzzer saves the input like any crash or sanitizer report. Built by
// `scripts/build fuzz`, run by scripts/fuzz, which sets
// PYTHONPATH to the instrumented build's stage.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bw/ref.h"

namespace {

constexpr const char* kRunner = R"(
import io
from brackwell.compression import CompressedReader, CompressionError
from brackwell.native import ClickHouseError, NativeFormatError, read_arrow, read_blocks, write_block

def write_back(block):
    """Writes a block read as stored through the block writer; values it refuses (a read value
    outside what its type's writer takes) raise its encoders' errors."""
    try:
        write_block(io.BytesIO(), block)
    except (TypeError, ValueError, OverflowError):
        pass

def run(data):
    for strings, maps in (("str", "dict"), ("bytes", "pairs")):
        try:
            for block in read_blocks(io.BytesIO(data), strings=strings, maps=maps):
                if strings == "bytes":
                    write_back(block)
        except (NativeFormatError, ClickHouseError):
            pass
    for strings, stream in (("view", io.BytesIO(data)), ("plain", io.BytesIO(data)), ("bytes", io.BytesIO(data)),
                            ("view", Pieces(data))):
        try:
            for block in read_arrow(stream, strings=strings):
                block.__arrow_c_array__()
        except (NativeFormatError, ClickHouseError, NotImplementedError):  # the last: a type without an Arrow mapping
            pass
    for verify in (True, False):
        try:
            for _ in read_blocks(CompressedReader(io.BytesIO(data), verify_checksums=verify)):
                pass
        except (NativeFormatError, ClickHouseError, CompressionError):
            pass

class Pieces(io.RawIOBase):
    """A stream that hands the input over a few bytes at a time, as a pipe does: blocks cut short are
    parsed again once more has arrived."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def readable(self):
        return True

    def read(self, size=-1):
        piece = self.data[self.at:self.at + min(size, 61)]
        self.at += len(piece)
        return piece
)";

PyObject* run_function = nullptr;  // kept for the life of the process

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_read_blocks: %s\n", what);
    if (PyErr_Occurred()) PyErr_Print();
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);  // honours PYTHONPATH and PYTHONMALLOC
    config.install_signal_handlers = 0;  // leave SIGINT and friends to libFuzzer
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);

    bw::Ref globals = bw::Ref::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
        fail("cannot make the runner's namespace");
    bw::Ref done = bw::Ref::steal(PyRun_String(kRunner, Py_file_input, globals.get(), globals.get()));
    if (!done) fail("cannot import brackwell.native (is PYTHONPATH the fuzz build's stage?)");
    run_function = Py_XNewRef(PyDict_GetItemString(globals.get(), "run"));
    if (!run_function) fail("the runner defines no run()");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bw::Ref input = bw::Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                                             static_cast<Py_ssize_t>(size)));
    if (!input) fail("cannot make the input bytes");
    bw::Ref result = bw::Ref::steal(PyObject_CallOneArg(run_function, input.get()));
    if (!result) fail("read_blocks or read_arrow raised something other than NativeFormatError, ClickHouseError or CompressionError");
    return 0;
}
