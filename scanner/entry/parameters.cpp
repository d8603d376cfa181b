/*
 * Ties each entry point's parameters to interned name objects, so that a call's keywords can be
 * matched against ready-made strings. The tables hold addresses of name slots and can be built
 * before Python runs; init_parameter_names fills this file's slots at import, and init_names has
 * to fill the shared ones before a signature is used.
 */
#include "scanner/entry/parameters.hpp"

#include "common/capi/names.hpp"

namespace skorvel {
namespace scanner {

namespace {

struct ParameterNames {
    PyObject* text;
    PyObject* texts;
    PyObject* positions;
    PyObject* keys;
    PyObject* blanks;
    PyObject* threads;
    PyObject* packed;
    PyObject* entities;
    PyObject* prefix_size;
    PyObject* path;
    PyObject* verify;
    PyObject* inputs;
    PyObject* meta;
};

ParameterNames parameter_names{};

// The order here is the order of the bound array: gazetteer_scan_fast reads positions at index 1,
// keys at 2 and blanks at 3, so a change must be made in both places.
PyObject* const* const scan_params[] = {&parameter_names.text, &parameter_names.positions,
                                        &parameter_names.keys, &parameter_names.blanks};
PyObject* const* const scan_many_params[] = {&parameter_names.texts, &parameter_names.threads,
                                             &parameter_names.positions, &parameter_names.keys,
                                             &parameter_names.blanks, &parameter_names.packed};
// size, error_rate and use_in_memory_set are the class's own names.
PyObject* const* const gazetteer_params[] = {&names.key_size, &names.key_error_rate,
                                             &names.key_use_in_memory_set, &parameter_names.prefix_size};
PyObject* const* const from_entities_params[] = {&parameter_names.entities, &names.key_error_rate,
                                                 &names.key_use_in_memory_set, &parameter_names.threads};

PyObject* const* const open_params[] = {&parameter_names.path, &parameter_names.verify};
PyObject* const* const write_params[] = {&parameter_names.path, &parameter_names.inputs, &parameter_names.meta,
                                         &names.key_error_rate, &parameter_names.threads};

// A filled slot is left alone, so a repeated or resumed setup neither interns twice nor loses a
// reference.
int intern(PyObject*& to, const char* name) {
    if (to == nullptr) to = PyUnicode_InternFromString(name);
    return to == nullptr ? -1 : 0;
}

}  // namespace

// The numbers are the required parameters, all of them, and those accepted by position: for scan,
// text is required, text and positions may be positional, and keys and blanks are keyword-only.
const Signature scan_signature = {"scan", scan_params, 1, 4, 2};
const Signature scan_many_signature = {"scan_many", scan_many_params, 1, 6, 3};
const Signature gazetteer_signature = {"Gazetteer", gazetteer_params, 2, 4};
const Signature from_entities_signature = {"from_entities", from_entities_params, 1, 4};
const Signature open_signature = {"open", open_params, 1, 2};
const Signature write_signature = {"write_gazetteer_file", write_params, 4, 5};

// Stops at the first name that fails, leaving the earlier ones filled for the next attempt.
int init_parameter_names() {
    ParameterNames& n = parameter_names;
    if (intern(n.text, "text") < 0 || intern(n.texts, "texts") < 0 ||
        intern(n.positions, "positions") < 0 || intern(n.keys, "keys") < 0 ||
        intern(n.blanks, "blanks") < 0 || intern(n.threads, "threads") < 0 ||
        intern(n.packed, "packed") < 0 || intern(n.entities, "entities") < 0 ||
        intern(n.prefix_size, "prefix_size") < 0 || intern(n.path, "path") < 0 ||
        intern(n.verify, "verify") < 0 || intern(n.inputs, "inputs") < 0 || intern(n.meta, "meta") < 0) {
        return -1;
    }
    return 0;
}

// PyObject_IsTrue may run a Python `__bool__`, so callers test for a negative result before using
// it as a bool, where -1 would count as true.
int flag_of(PyObject* value) { return value != nullptr ? PyObject_IsTrue(value) : 0; }

}  // namespace scanner
}  // namespace skorvel
