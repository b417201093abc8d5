/*
 * Embeds the cartridge's cap definitions as one JSON array and hands them out in two forms: the
 * text itself and a parsed list. Both forms come from the same constant, so an edit to the array
 * reaches both without a second place to change. The constant needs no set-up and is not modified,
 * so the two functions can be called in any order and any number of times. A document that does
 * not parse is treated as a broken build and ends in a fatal error, so callers of the parsed form
 * have no error to handle.
 */
#include "cartridge/program/cap_definitions.h"

#include <string>

#include "cap/cap_reader.h"
#include "common/fatal.h"

namespace cartridge {
namespace {

// Every cap URN in canonical text; caps in the order the manifest lists them.
constexpr std::string_view kCapDefinitions = R"json(
[
  {
    "urn": "cap:in=\"media:fmt=json;model-arch-list;record\";list-compatible-models;out=\"media:enc=utf-8;model-list;record\"",
    "version": 2,
    "title": "List Compatible Models",
    "aliases": [
      "list-compatible-models",
      "models-compatible"
    ],
    "cap_description": "List locally cached models whose architecture (config.json model_type) is in the supplied set.",
    "documentation": "## Purpose\n\nLists the locally cached models whose detected architecture is among the requested ones, so that a cap-aware model picker offers only the models a consuming cap can load.\n\n## Inputs\n\nA JSON record with an `architectures` array naming the architectures the calling cap supports:\n\n```json\n{\"architectures\": [\"llama\", \"qwen2\"]}\n```\n\n## Outputs\n\nA JSON record with the requested architectures and the matching models:\n\n```json\n{\n  \"architectures\": [\"llama\", \"qwen2\"],\n  \"models\": [\n    {\"model_spec\": \"vo:org/model-name\", \"local_path\": \"/path/to/model\", \"model_type\": \"llama\"}\n  ]\n}\n```\n\n## Notes\n\n- A cached model's architecture is the `model_type` of its `config.json`; models without a readable `config.json` are left out.\n- The model index is rebuilt from the cache directory on first use.",
    "args": [
      {
        "media_urn": "media:fmt=json;model-arch-list;record",
        "name": "input",
        "required": true,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "stdin": "media:fmt=json;model-arch-list;record"
          }
        ],
        "arg_description": "JSON record with an \"architectures\" array naming the architectures the calling cap supports"
      }
    ],
    "outputs": [
      {
        "media_urn": "media:enc=utf-8;model-list;record",
        "name": "output",
        "output_description": "JSON record listing matching cached models with local paths and model_type.",
        "optional": false,
        "is_sequence": false,
        "streaming": false
      }
    ]
  },
  {
    "urn": "cap:in=\"media:enc=utf-8;model-spec\";model-availability;out=\"media:enc=utf-8;model-availability;record\"",
    "version": 2,
    "title": "Check Model Availability",
    "aliases": [
      "model-available"
    ],
    "cap_description": "Check if a model is available locally and/or remotely.",
    "documentation": "## Purpose\n\nReports whether a model is in the local cache and whether its repository can be reached remotely.\n\n## Inputs\n\nA model spec, for example `vo:org/model-name`.\n\n## Outputs\n\nA JSON record with the model's local and remote availability.\n\n## Notes\n\nNothing is downloaded.",
    "args": [
      {
        "media_urn": "media:enc=utf-8;model-spec",
        "name": "input",
        "required": true,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "stdin": "media:enc=utf-8;model-spec"
          },
          {
            "position": 0
          }
        ],
        "arg_description": "Model spec to check availability for"
      }
    ],
    "outputs": [
      {
        "media_urn": "media:enc=utf-8;model-availability;record",
        "name": "output",
        "output_description": "Model availability information including local and remote status",
        "optional": false,
        "is_sequence": false,
        "streaming": false
      }
    ]
  },
  {
    "urn": "cap:in=\"media:enc=utf-8;model-spec\";model-contents;out=\"media:enc=utf-8;model-contents;record\"",
    "version": 2,
    "title": "Model Contents",
    "aliases": [
      "model-contents"
    ],
    "cap_description": "List contents of a model repository.",
    "documentation": "## Purpose\n\nLists the content of a remote model repository: its files with their sizes and types, and the model's metadata.\n\n## Inputs\n\nA model spec, for example `vo:org/model-name`.\n\n## Outputs\n\nA JSON record describing the repository's files, layers, parameters and metadata.\n\n## Notes\n\n- No local copy is needed: the listing comes from the repository.\n- Use it to choose the include and exclude filters of a download.",
    "args": [
      {
        "media_urn": "media:enc=utf-8;model-spec",
        "name": "input",
        "required": true,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "stdin": "media:enc=utf-8;model-spec"
          },
          {
            "position": 0
          }
        ],
        "arg_description": "Model spec to list contents for"
      }
    ],
    "outputs": [
      {
        "media_urn": "media:enc=utf-8;model-contents;record",
        "name": "output",
        "output_description": "Model contents including files, layers, parameters and metadata",
        "optional": false,
        "is_sequence": false,
        "streaming": false
      }
    ]
  },
  {
    "urn": "cap:delete-model;in=\"media:enc=utf-8;model-spec\";out=\"media:enc=utf-8;model-delete-result;record\"",
    "version": 2,
    "title": "Delete Model",
    "aliases": [
      "model-delete"
    ],
    "cap_description": "Delete a tracked model from local storage. If the model is currently downloading, cancel the download first and remove any staged files.",
    "documentation": "## Purpose\n\nRemoves a model from local storage and from the tracked download state.\n\n## Inputs\n\nA model spec, for example `vo:org/model-name`.\n\n## Outputs\n\nA JSON record with the result of the deletion, including the reason of any failure.\n\n## Notes\n\nAn active download of the model is cancelled first and its staged files are removed; that download fails with \"download cancelled by user\".",
    "args": [
      {
        "media_urn": "media:enc=utf-8;model-spec",
        "name": "input",
        "required": true,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "stdin": "media:enc=utf-8;model-spec"
          },
          {
            "position": 0
          }
        ],
        "arg_description": "Model spec to delete from local storage"
      }
    ],
    "outputs": [
      {
        "media_urn": "media:enc=utf-8;model-delete-result;record",
        "name": "output",
        "output_description": "Delete result including any failure reason",
        "optional": false,
        "is_sequence": false,
        "streaming": false
      }
    ]
  },
  {
    "urn": "cap:download-model;in=\"media:enc=utf-8;model-spec\";out=\"media:download-result;enc=utf-8;record\"",
    "version": 2,
    "title": "Download Model",
    "aliases": [
      "model-download"
    ],
    "cap_description": "Download a model from repository to local cache.",
    "documentation": "## Purpose\n\nFetches a model from its repository into the local model cache.\n\n## Inputs\n\n- A model spec, for example `vo:org/model-name`.\n- `--expected-pattern`: the model-spec media URN pattern that the consuming cap expects.\n- `--vo-token`: a Vezivir Orur bearer token, for gated repositories.\n\n## Outputs\n\nA JSON record with the model's local path and metadata.\n\n## Notes\n\n- Downloads resume at byte granularity with HTTP range requests.\n- While streaming, each file is checked against the repository's LFS SHA-256 hash when checksum verification is on (the default).\n- `VO_ENDPOINT` names the Roz to download from.\n- Include and exclude filters choose the files to fetch.",
    "args": [
      {
        "media_urn": "media:enc=utf-8;model-spec",
        "name": "input",
        "required": true,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "stdin": "media:enc=utf-8;model-spec"
          },
          {
            "position": 0
          }
        ],
        "arg_description": "Model spec (e.g., vo:org/model-name)"
      },
      {
        "media_urn": "media:enc=utf-8;media-urn",
        "name": "expected-pattern",
        "required": true,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "cli_flag": "--expected-pattern"
          }
        ],
        "arg_description": "Model-spec media URN pattern that the consuming cap expects. Its dims are hard requirements; the user's include/exclude filters are a soft hint inside the pattern's space, and a pattern that no variant satisfies is an error before any bytes are fetched. It is a flag because only one argument of a cap may come from standard input, and that one is the model spec."
      },
      {
        "media_urn": "media:enc=utf-8;vo-token;secret",
        "name": "vo-token",
        "required": false,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "cli_flag": "--vo-token"
          }
        ],
        "arg_description": "Vezivir Orur bearer token, needed for gated repositories"
      }
    ],
    "outputs": [
      {
        "media_urn": "media:download-result;enc=utf-8;record",
        "name": "output",
        "output_description": "Download result with model path and metadata",
        "optional": false,
        "is_sequence": false,
        "streaming": false
      }
    ]
  },
  {
    "urn": "cap:in=\"media:enc=utf-8;model-repo;record\";list-models;out=\"media:enc=utf-8;model-list;record\"",
    "version": 2,
    "title": "List Models",
    "aliases": [
      "list-models"
    ],
    "cap_description": "List all models currently known to vantorel.",
    "documentation": "## Purpose\n\nThe authoritative list of the models vantorel knows: those in the local cache, those tracked but not downloaded, and those being downloaded.\n\n## Inputs\n\nOptionally the model repository to list from; it defaults to `vezivirorur`.\n\n## Outputs\n\nA JSON list of models; each entry carries the fields of a model-status record.\n\n## Notes\n\nUse `model-status` to follow a single model.",
    "args": [
      {
        "media_urn": "media:enc=utf-8;model-repo;record",
        "name": "input",
        "required": false,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "stdin": "media:enc=utf-8;model-repo;record"
          }
        ],
        "arg_description": "Model repository to list from",
        "default_value": "vezivirorur"
      }
    ],
    "outputs": [
      {
        "media_urn": "media:enc=utf-8;model-list;record",
        "name": "output",
        "output_description": "List of models with their metadata and status",
        "optional": false,
        "is_sequence": false,
        "streaming": false
      }
    ]
  },
  {
    "urn": "cap:in=\"media:enc=utf-8;model-spec\";model-path;out=\"media:enc=utf-8;model-path;record\"",
    "version": 2,
    "title": "Get Model Path",
    "aliases": [
      "model-path"
    ],
    "cap_description": "Get local filesystem path to a cached model.",
    "documentation": "## Purpose\n\nGives the absolute path of a cached model's directory and its files.\n\n## Inputs\n\nA model spec, for example `vo:org/model-name`.\n\n## Outputs\n\nA JSON record with the local path of the model directory.\n\n## Notes\n\nFails when the model is not in the local cache.",
    "args": [
      {
        "media_urn": "media:enc=utf-8;model-spec",
        "name": "input",
        "required": true,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "stdin": "media:enc=utf-8;model-spec"
          },
          {
            "position": 0
          }
        ],
        "arg_description": "Model spec to get path for"
      }
    ],
    "outputs": [
      {
        "media_urn": "media:enc=utf-8;model-path;record",
        "name": "output",
        "output_description": "Local filesystem path to the model directory",
        "optional": false,
        "is_sequence": false,
        "streaming": false
      }
    ]
  },
  {
    "urn": "cap:in=\"media:enc=utf-8;model-spec\";model-status;out=\"media:enc=utf-8;model-status;record\"",
    "version": 2,
    "title": "Model Status",
    "aliases": [
      "model-status"
    ],
    "cap_description": "Get the authoritative transfer and locality status for a model.",
    "documentation": "## Purpose\n\nThe authoritative transfer and locality state of one model; poll it while a download runs.\n\n## Inputs\n\n- A model spec, for example `vo:org/model-name`.\n- `--vo-token`: a Vezivir Orur bearer token, for gated repositories.\n\n## Outputs\n\nA JSON record with the model's health, progress and configuration. Its `state` is one of `NotDownloaded`, `Downloading`, `Ready`, `Failed` or `Unavailable`.\n\n## Notes\n\nThe state is read from the local cache and the download status files that every vantorel process shares.",
    "args": [
      {
        "media_urn": "media:enc=utf-8;model-spec",
        "name": "input",
        "required": true,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "stdin": "media:enc=utf-8;model-spec"
          },
          {
            "position": 0
          }
        ],
        "arg_description": "Model spec to check status for"
      },
      {
        "media_urn": "media:enc=utf-8;vo-token;secret",
        "name": "vo-token",
        "required": false,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "cli_flag": "--vo-token"
          }
        ],
        "arg_description": "Vezivir Orur bearer token, needed for gated repositories"
      }
    ],
    "outputs": [
      {
        "media_urn": "media:enc=utf-8;model-status;record",
        "name": "output",
        "output_description": "Model status including health, progress and configuration",
        "optional": false,
        "is_sequence": false,
        "streaming": false
      }
    ]
  },
  {
    "urn": "cap:in=\"media:enc=utf-8;model-spec\";out=\"media:fmt=json;record;refined-model-spec\";refine-model-spec",
    "version": 2,
    "title": "Refine Model Spec",
    "aliases": [
      "refine-model-spec",
      "model-refine-spec"
    ],
    "cap_description": "Inspect a model spec's repo and derive its canonical model-spec media URN with every detected dim (backend, family, model-task, chat-template, tokenizer-shape, repo-format, quantisation).",
    "documentation": "## Purpose\n\nInspects the repository of a model spec and derives its canonical model-spec media URN, with every dim it detects.\n\n## Inputs\n\n- A model spec URI, for example `vo:org/model-name`.\n- `--vo-token`: a Vezivir Orur bearer token, for gated repositories.\n\n## Outputs\n\nOne JSON record:\n\n```json\n{\n  \"canonical_spec\": \"vo:org/model-name\",\n  \"narrowed_urn\": \"media:...\",\n  \"repo_format\": \"...\",\n  \"backend\": \"...\",\n  \"family\": \"...\",\n  \"model_task\": \"...\",\n  \"chat_template\": \"...\",\n  \"tokenizer_shape\": \"...\",\n  \"quantisation\": \"...\"\n}\n```\n\n## Notes\n\n- The dims come from the repository's file list and its small configuration files (`config.json`, `tokenizer_config.json`, GGUF metadata ranges).\n- A dim without evidence is the empty string, never omitted.\n- Nothing is written to the model cache.\n- A repository whose dims cannot all be detected fails.",
    "args": [
      {
        "media_urn": "media:enc=utf-8;model-spec",
        "name": "input",
        "required": true,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "stdin": "media:enc=utf-8;model-spec"
          },
          {
            "position": 0
          }
        ],
        "arg_description": "Model spec URI to refine."
      },
      {
        "media_urn": "media:enc=utf-8;vo-token;secret",
        "name": "vo-token",
        "required": false,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "cli_flag": "--vo-token"
          }
        ],
        "arg_description": "Vezivir Orur bearer token, needed for gated repositories"
      }
    ],
    "outputs": [
      {
        "media_urn": "media:fmt=json;record;refined-model-spec",
        "name": "output",
        "output_description": "JSON record carrying the canonical spec URI, the narrowed model-spec media URN, and each detected dim as a discrete field.",
        "optional": false,
        "is_sequence": false,
        "streaming": false
      }
    ]
  },
  {
    "urn": "cap:in=\"media:enc=utf-8;model-spec\";out=\"media:fmt=json;model-filter-resolution;record\";resolve-model-filters",
    "version": 2,
    "title": "Resolve Model Filters",
    "aliases": [
      "resolve-model-filters",
      "model-resolve-filters"
    ],
    "cap_description": "Dry-run a model download to preview which files would be fetched, including any architecture-driven additions on top of the user's filters.",
    "documentation": "## Purpose\n\nThe dry-run companion of `model-download`: previews which files a download would fetch, including the files that the model's architecture adds to the user's filters.\n\n## Inputs\n\n- A model spec, for example `vo:org/model-name`.\n- `--vo-token`: a Vezivir Orur bearer token, for gated repositories.\n\n## Outputs\n\n```json\n{\n  \"model_spec\": \"vo:org/model-name\",\n  \"applied\": {\n    \"include\": [],\n    \"exclude\": [],\n    \"mandatory_added\": [],\n    \"model_type\": \"llama\",\n    \"effective_files\": []\n  }\n}\n```\n\n## Notes\n\n- `mandatory_added` is empty when the user's filter already covers what the architecture needs.\n- Gated repositories without a token fail with an authentication error.",
    "args": [
      {
        "media_urn": "media:enc=utf-8;model-spec",
        "name": "input",
        "required": true,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "stdin": "media:enc=utf-8;model-spec"
          },
          {
            "position": 0
          }
        ],
        "arg_description": "Model spec to resolve filters for"
      },
      {
        "media_urn": "media:enc=utf-8;vo-token;secret",
        "name": "vo-token",
        "required": false,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "cli_flag": "--vo-token"
          }
        ],
        "arg_description": "Vezivir Orur bearer token, needed for gated repositories"
      }
    ],
    "outputs": [
      {
        "media_urn": "media:fmt=json;model-filter-resolution;record",
        "name": "output",
        "output_description": "JSON record describing the architecture-aware effective file list, including any vantorel additions on top of the user's filter.",
        "optional": false,
        "is_sequence": false,
        "streaming": false
      }
    ]
  },
  {
    "urn": "cap:in=\"media:fmt=json;model-search-request;record\";out=\"media:fmt=json;model-search-response;record\";search-models",
    "version": 2,
    "title": "Search Models",
    "aliases": [
      "search-models",
      "model-search"
    ],
    "cap_description": "Search the VezivirOrur Roz, optionally restricted to a set of architectures.",
    "documentation": "## Purpose\n\nSearches the Vezivir Orur Roz, optionally restricted to a set of architectures (`config.json` `model_type` values).\n\n## Inputs\n\nA search request record:\n\n```json\n{\n  \"query\": \"llama\",\n  \"limit\": 20,\n  \"tags\": [],\n  \"sort\": \"downloads\",\n  \"cursor\": null,\n  \"architectures\": [\"llama\"]\n}\n```\n\n- `--vo-token`: a Vezivir Orur bearer token, for gated repositories.\n\n## Outputs\n\n```json\n{\n  \"models\": [],\n  \"returned_count\": 0,\n  \"has_more\": false,\n  \"next_cursor\": null,\n  \"previous_cursor\": null\n}\n```\n\n## Notes\n\n- `sort` accepts exactly `trending`, `downloads`, `likes` and `recent`.\n- Limits above 100 are served by cursor paging, 100 per page.\n- An empty `architectures` list means no restriction.\n- When a restriction applies, hits without a detectable architecture are dropped.",
    "args": [
      {
        "media_urn": "media:fmt=json;model-search-request;record",
        "name": "input",
        "required": true,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "stdin": "media:fmt=json;model-search-request;record"
          }
        ],
        "arg_description": "Search request JSON record"
      },
      {
        "media_urn": "media:enc=utf-8;vo-token;secret",
        "name": "vo-token",
        "required": false,
        "is_sequence": false,
        "streaming": false,
        "sources": [
          {
            "cli_flag": "--vo-token"
          }
        ],
        "arg_description": "Vezivir Orur bearer token, needed for gated repositories"
      }
    ],
    "outputs": [
      {
        "media_urn": "media:fmt=json;model-search-response;record",
        "name": "output",
        "output_description": "JSON record listing matching remote models with detected architecture.",
        "optional": false,
        "is_sequence": false,
        "streaming": false
      }
    ]
  }
]
)json";

}  // namespace

// Returns a view of a string literal, which lives as long as the program, so the caller may keep
// it and must not free it. The text is not parsed here, so a malformed document would pass through
// this function unnoticed and show up only in read_cap_definitions. The view starts and ends with
// a newline, because the raw literal opens and closes on lines of its own; JSON ignores that white
// space, but a byte-for-byte comparison or a hash of the text includes it.
std::string_view cap_definitions_json() { return kCapDefinitions; }

// Parses the whole document anew on each call and keeps no cache, so a caller that needs the list
// repeatedly does better to hold on to the result. The caller owns the returned vector and can
// change it without affecting later calls. When adding an entry, follow the pattern the present
// ones share: the in and out parts of the URN repeat the media_urn of the "input" argument and of
// the "output", and the stdin source of "input" repeats that same media_urn. A change to one of
// these strings therefore has to be made in each place.
std::vector<cap::Cap> read_cap_definitions() {
  // The constant is a raw literal, so its backslashes reach the parser untouched: \" and \n in the
  // array are JSON escapes, not C++ ones. A quote inside a URN is thus written \" and read back as
  // a plain quote, while a doubled backslash would leave a stray one in the value. The literal
  // ends at the first )json" sequence, so a closing parenthesis followed by a quote, as in "(e.g.,
  // vo:org/model-name)", is harmless inside a description, but that longer sequence must not occur
  // in the text.
  auto caps = cap::read_caps(kCapDefinitions);
  // The input is fixed when the program is built, so neither user input nor the environment
  // influences the text being parsed. A failure would repeat on every run with the same binary,
  // and for that reason there is no retry and no fallback list. Mistakes that still form a
  // readable document are not noticed by this check: a URN whose out part disagrees with the
  // output's media_urn, for instance, is not compared here. After editing the array, calling this
  // function once is the quickest way to learn whether it still reads.
  if (!caps.ok()) {
    // The parser's own error text is appended to the fixed sentence, so the message tells both
    // what must hold and what the reader objected to. The adjacent literals join into one string
    // before the error is added, which is why each piece carries its own trailing space. This
    // branch relies on fatal not returning: the statement after it takes the value without a
    // second check, and a failed result has none to give.
    common::fatal(
        "the embedded cap definitions must read as a list of cap definitions; rebuild the "
        "cartridge with a valid document: " +
        caps.error().to_string());
  }
  // Reached only with a successful result. The move lets the list be taken out of the local
  // result, which is not used again, instead of being copied with all its long documentation
  // strings. Reading caps after this line would see a moved-from value, so any added check or
  // logging of the list belongs above it.
  return std::move(caps).value();
}

}  // namespace cartridge
