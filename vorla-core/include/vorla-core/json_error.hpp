#pragma once

#include "vorla-core/error.hpp"

namespace vorla::core {

// Why a JSON text was refused. The HTTP layer answers Syntax (not JSON, cut
// short, trailing characters) with 400 and Data (well-formed JSON that breaks
// a rule of the record) with 422.
class JsonError : public Error {
public:
    enum class Kind { Syntax,
        Data };

    JsonError(Kind kind, std::string message)
        : Error(std::move(message))
        , m_kind(kind)
    {
    }

    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

}
