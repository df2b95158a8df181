// The MIDI module (midi_module.h): a filter node of PipeWire's graph with
// one MIDI input port, and the graph's registry watched for MIDI source
// ports, each linked to that input by the module itself as it appears (no
// session manager links a port to a node of no media class). The port's
// messages are read in PipeWire's data thread, once a cycle of the graph,
// and written at once into the program's pipe, stamped.
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/control/control.h>
#include <spa/pod/iter.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "audio_module.h"
#include "clock.h"
#include "midi_module.h"

namespace tonarello {
namespace {

// How PipeWire marks a port that carries MIDI.
constexpr char midi_format[] = "8 bit raw midi";

// A MIDI port of the graph, as its registry announced it.
struct graph_port {
  uint32_t node_id = SPA_ID_INVALID;
  bool output = false;
  // What a name asked for is looked for in: "node:port", as pw-link lists
  // it, and its alias, where it has one.
  std::string names;
  // Its link to the program's input, once made.
  pw_proxy* link = nullptr;
};

bool library_started = false;
pw_thread_loop* the_loop = nullptr;
pw_context* the_context = nullptr;
// From here on, under the loop's lock (its callbacks run under it).
pw_core* the_core = nullptr;
pw_registry* the_registry = nullptr;
spa_hook registry_listener;
pw_filter* the_filter = nullptr;
spa_hook filter_listener;
void* the_port = nullptr;
// What the registry showed, and what is looked for. On the heap, from start
// to stop: stop may come at the program's exit, after the module's own
// static objects are gone.
struct graph_state {
  std::map<uint32_t, graph_port> ports;        // by global id
  std::map<uint32_t, std::string> node_names;  // by global id
  std::string wanted;                          // in lower case; empty: every source
};
graph_state* graph = nullptr;
// Read in the data thread.
int the_fd = -1;
std::atomic<bool> seen{false};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The program's own input port, once the registry has shown it.
uint32_t own_port_id() {
  const uint32_t node = pw_filter_get_node_id(the_filter);
  if (node == SPA_ID_INVALID) return SPA_ID_INVALID;
  for (const auto& [id, port] : graph->ports)
    if (port.node_id == node && !port.output) return id;
  return SPA_ID_INVALID;
}

// Every source the user wants that is not linked yet, linked.
void link_sources() {
  const uint32_t input = own_port_id();
  if (input == SPA_ID_INVALID) return;
  const uint32_t own_node = pw_filter_get_node_id(the_filter);
  for (auto& [id, port] : graph->ports) {
    if (!port.output || port.link || port.node_id == own_node) continue;
    if (!graph->wanted.empty() && lower(port.names).find(graph->wanted) == std::string::npos)
      continue;
    seen = true;
    pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", port.node_id);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", id);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", own_node);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", input);
    port.link = static_cast<pw_proxy*>(pw_core_create_object(
        the_core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
  }
}

void on_global(void* /*data*/, uint32_t id, uint32_t /*permissions*/, const char* type,
               uint32_t /*version*/, const spa_dict* props) {
  if (!props) return;
  // A node comes before its ports.
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    graph->node_names[id] = name ? name : "";
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Port) != 0) return;
  const char* format = spa_dict_lookup(props, PW_KEY_FORMAT_DSP);
  const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
  const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
  if (!format || std::strcmp(format, midi_format) != 0 || !node || !direction) return;
  graph_port port;
  port.node_id = static_cast<uint32_t>(std::strtoul(node, nullptr, 10));
  port.output = std::strcmp(direction, "out") == 0;
  const char* alias = spa_dict_lookup(props, PW_KEY_PORT_ALIAS);
  const char* name = spa_dict_lookup(props, PW_KEY_PORT_NAME);
  const auto node_name = graph->node_names.find(port.node_id);
  port.names =
      (node_name != graph->node_names.end() ? node_name->second : "") + ":" + (name ? name : "");
  if (alias) port.names += std::string("\n") + alias;
  graph->ports[id] = port;
  link_sources();
}

void on_global_remove(void* /*data*/, uint32_t id) {
  graph->node_names.erase(id);
  const auto it = graph->ports.find(id);
  if (it == graph->ports.end()) return;
  if (it->second.link) pw_proxy_destroy(it->second.link);
  graph->ports.erase(it);
}

const pw_registry_events registry_events = {
    PW_VERSION_REGISTRY_EVENTS,
    on_global,
    on_global_remove,
};

// Once the server has made the filter's node, its id is known: the
// sources seen before are linked now.
void on_state_changed(void* /*data*/, pw_filter_state /*old*/, pw_filter_state /*state*/,
                      const char* /*error*/) {
  link_sources();
}

// In the data thread: each message of the cycle, into the pipe.
void on_process(void* /*data*/, spa_io_position* /*position*/) {
  pw_buffer* buffer = pw_filter_dequeue_buffer(the_port);
  if (!buffer) return;
  const int64_t at_ns = monotonic_ns();
  spa_data& data = buffer->buffer->datas[0];
  spa_pod* pod = data.data && data.chunk
                     ? static_cast<spa_pod*>(spa_pod_from_data(
                           data.data, data.maxsize, data.chunk->offset, data.chunk->size))
                     : nullptr;
  if (pod && spa_pod_is_sequence(pod)) {
    spa_pod_control* control;
    SPA_POD_SEQUENCE_FOREACH(reinterpret_cast<spa_pod_sequence*>(pod), control) {
      if (control->type != SPA_CONTROL_Midi) continue;
      const auto* bytes = static_cast<const uint8_t*>(SPA_POD_BODY(&control->value));
      uint32_t left = SPA_POD_BODY_SIZE(&control->value);
      while (left > 0) {
        midi_record record{};
        record.at_ns = at_ns;
        record.count = static_cast<uint8_t>(std::min<uint32_t>(left, sizeof record.bytes));
        std::memcpy(record.bytes, bytes, record.count);
        bytes += record.count;
        left -= record.count;
        // A full pipe drops the message: nobody reads keys now.
        if (write(the_fd, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) break;
      }
    }
  }
  pw_filter_queue_buffer(the_port, buffer);
}

const pw_filter_events filter_events = [] {
  pw_filter_events events{};
  events.version = PW_VERSION_FILTER_EVENTS;
  events.state_changed = on_state_changed;
  events.process = on_process;
  return events;
}();

void stop();

bool start(int fd, const char* name_part) {
  if (!library_started) {
    pw_init(nullptr, nullptr);
    library_started = true;
  }
  the_fd = fd;
  graph = new graph_state;
  graph->wanted = lower(name_part ? name_part : "");
  seen = false;
  the_loop = pw_thread_loop_new("tonarello-midi", nullptr);
  if (!the_loop) return false;
  the_context = pw_context_new(pw_thread_loop_get_loop(the_loop), nullptr, 0);
  if (!the_context) {
    stop();
    return false;
  }
  pw_thread_loop_lock(the_loop);
  the_core = pw_context_connect(the_context, nullptr, 0);
  if (the_core) {
    the_registry = pw_core_get_registry(the_core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(the_registry, &registry_listener, &registry_events, nullptr);
    // The graph's cycle need not be shorter for MIDI than for keys played
    // through PipeWire (pipewire_keys_quantum): a note waits for it at most.
    const std::string latency = std::to_string(pipewire_keys_quantum) + "/48000";
    the_filter = pw_filter_new(
        the_core, "tonarela",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_LATENCY, latency.c_str(), nullptr));
    pw_filter_add_listener(the_filter, &filter_listener, &filter_events, nullptr);
    the_port = pw_filter_add_port(
        the_filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
        pw_properties_new(PW_KEY_FORMAT_DSP, midi_format, PW_KEY_PORT_NAME, "keys", nullptr),
        nullptr, 0);
    pw_filter_connect(the_filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
  }
  pw_thread_loop_unlock(the_loop);
  if (!the_core || pw_thread_loop_start(the_loop) != 0) {
    stop();
    return false;
  }
  return true;
}

bool source_seen() { return seen; }

void stop() {
  if (the_loop) pw_thread_loop_stop(the_loop);
  if (graph)
    for (auto& [id, port] : graph->ports)
      if (port.link) pw_proxy_destroy(port.link);
  if (the_filter) {
    spa_hook_remove(&filter_listener);
    pw_filter_destroy(the_filter);
    the_filter = nullptr;
    the_port = nullptr;
  }
  if (the_registry) {
    spa_hook_remove(&registry_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(the_registry));
    the_registry = nullptr;
  }
  if (the_core) {
    pw_core_disconnect(the_core);
    the_core = nullptr;
  }
  if (the_context) {
    pw_context_destroy(the_context);
    the_context = nullptr;
  }
  if (the_loop) {
    pw_thread_loop_destroy(the_loop);
    the_loop = nullptr;
  }
  delete graph;
  graph = nullptr;
}

const midi_module_api the_api = {midi_module_version, start, source_seen, stop};

}  // namespace
}  // namespace tonarello

extern "C" __attribute__((visibility("default"))) const tonarello::midi_module_api*
tonarello_midi_module() {
  return &tonarello::the_api;
}
