#include "net/records/internal/StyledJsonWriter.h"

#include <json/writer.h>

namespace {
constexpr unsigned kRightMargin = 74;
constexpr size_t kIndentSize = 3;

// Appends "\u" and the four upper-case hex digits of a control byte.
void appendControlEscape(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789ABCDEF";
  out += "\\u00";
  out += kHex[(byte >> 4) & 0xF];
  out += kHex[byte & 0xF];
}
}  // namespace

// The quoted, escaped form of a string's bytes.
std::string quoteJsonString(const char* text, size_t length) {
  std::string result;
  result.reserve(length + 2);
  result += '"';
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      case '\b':
        result += "\\b";
        break;
      case '\f':
        result += "\\f";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      default:
        if (c < 0x20) {
          appendControlEscape(result, c);
        } else {
          result += static_cast<char>(c);
        }
        break;
    }
  }
  result += '"';
  return result;
}

// The styled text of root, ending with a newline.
std::string StyledJsonWriter::write(const Json::Value& root) {
  document_.clear();
  addChildValues_ = false;
  indentString_.clear();
  childValues_.clear();
  writeValue(root);
  document_ += '\n';
  return document_;
}

// Writes one value at the current position.
void StyledJsonWriter::writeValue(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      pushValue("null");
      break;
    case Json::intValue:
      pushValue(Json::valueToString(value.asLargestInt()));
      break;
    case Json::uintValue:
      pushValue(Json::valueToString(value.asLargestUInt()));
      break;
    case Json::realValue:
      pushValue(Json::valueToString(value.asDouble()));
      break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (value.getString(&begin, &end)) {
        pushValue(quoteJsonString(begin, static_cast<size_t>(end - begin)));
      } else {
        pushValue("");
      }
      break;
    }
    case Json::booleanValue:
      pushValue(Json::valueToString(value.asBool()));
      break;
    case Json::arrayValue:
      writeArrayValue(value);
      break;
    case Json::objectValue: {
      const Json::Value::Members members = value.getMemberNames();
      if (members.empty()) {
        pushValue("{}");
        break;
      }
      writeWithIndent("{");
      indent();
      for (auto it = members.begin();;) {
        const std::string& name = *it;
        writeWithIndent(quoteJsonString(name.data(), name.size()));
        document_ += " : ";
        writeValue(value[name]);
        if (++it == members.end()) {
          break;
        }
        document_ += ',';
      }
      unindent();
      writeWithIndent("}");
      break;
    }
  }
}

// Writes an array, on one line when its plain values fit the margin.
void StyledJsonWriter::writeArrayValue(const Json::Value& value) {
  const unsigned size = value.size();
  if (size == 0) {
    pushValue("[]");
    return;
  }
  if (isMultilineArray(value)) {
    writeWithIndent("[");
    indent();
    const bool hasChildValue = !childValues_.empty();
    for (unsigned index = 0;;) {
      const Json::Value& child = value[index];
      if (hasChildValue) {
        writeWithIndent(childValues_[index]);
      } else {
        writeIndent();
        writeValue(child);
      }
      if (++index == size) {
        break;
      }
      document_ += ',';
    }
    unindent();
    writeWithIndent("]");
  } else {
    document_ += "[ ";
    for (unsigned index = 0; index < size; ++index) {
      if (index > 0) {
        document_ += ", ";
      }
      document_ += childValues_[index];
    }
    document_ += " ]";
  }
}

// Whether an array goes on several lines: it holds a non-empty array or
// object, or its one-line form reaches the right margin. When the array's
// elements are all plain, their texts are left in childValues_.
bool StyledJsonWriter::isMultilineArray(const Json::Value& value) {
  const unsigned size = value.size();
  bool isMultiLine = size * 3 >= kRightMargin;
  childValues_.clear();
  for (unsigned index = 0; index < size && !isMultiLine; ++index) {
    const Json::Value& child = value[index];
    isMultiLine = (child.isArray() || child.isObject()) && !child.empty();
  }
  if (!isMultiLine) {
    childValues_.reserve(size);
    addChildValues_ = true;
    size_t lineLength = 4 + (size - 1) * 2;  // "[ " + ", " * (n - 1) + " ]"
    for (unsigned index = 0; index < size; ++index) {
      writeValue(value[index]);
      lineLength += childValues_[index].length();
    }
    addChildValues_ = false;
    isMultiLine = lineLength >= kRightMargin;
  }
  return isMultiLine;
}

// Adds a plain value's text to the document, or collects it while an
// array's one-line form is measured.
void StyledJsonWriter::pushValue(const std::string& value) {
  if (addChildValues_) {
    childValues_.push_back(value);
  } else {
    document_ += value;
  }
}

// Starts a new indented line unless the document already ends in a blank.
void StyledJsonWriter::writeIndent() {
  if (!document_.empty()) {
    const char last = document_[document_.length() - 1];
    if (last == ' ') {
      return;
    }
    if (last != '\n') {
      document_ += '\n';
    }
  }
  document_ += indentString_;
}

// Writes value on a new indented line.
void StyledJsonWriter::writeWithIndent(const std::string& value) {
  writeIndent();
  document_ += value;
}

// One level deeper.
void StyledJsonWriter::indent() { indentString_ += std::string(kIndentSize, ' '); }

// One level back.
void StyledJsonWriter::unindent() { indentString_.resize(indentString_.size() - kIndentSize); }
