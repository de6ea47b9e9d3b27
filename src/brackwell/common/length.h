// Length prefixes: ClickHouse's VarUInt (unsigned LEB128, at most 10 bytes for 64 bits).
#pragma once
#include <Python.h>

#define BRACKWELL_READ_LENGTH_SIGNATURE "unsigned PY_LONG_LONG (PyObject *)"

// Failure is signalled only by a pending exception.
typedef unsigned long long (*brackwell_read_length_fn)(PyObject*);
