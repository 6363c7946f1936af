# Writes OUTPUT: the SHA-256 of INPUT as kv::embedded::<SYMBOL>_sha256.
file(SHA256 "${INPUT}" digest)
file(WRITE "${OUTPUT}.tmp"
     "// Generated: SHA-256 of ${INPUT}\n#include <string_view>\n\nnamespace kv::embedded {\nextern const std::string_view ${SYMBOL}_sha256;\nconst std::string_view ${SYMBOL}_sha256{\"${digest}\"};\n}  // namespace kv::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
