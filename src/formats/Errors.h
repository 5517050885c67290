#pragma once

#include <QString>
#include <exception>

// Every failure of the launcher is an exception that carries only its message; the
// handlers log or show that message verbatim, so the texts are part of the behaviour.
class Exception : public std::exception
{
public:
    explicit Exception(QString message) : FMessage(std::move(message)), FUtf8(FMessage.toUtf8()) {}
    const QString& message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FUtf8.constData(); }

private:
    QString FMessage;
    QByteArray FUtf8;
};

// A document that is well-formed XML but not a version manifest.
class EInvalidVersionInfoFormat : public Exception
{
    using Exception::Exception;
};

// A document that is well-formed XML but not an installation state file.
class EInvalidStateInfoFormat : public Exception
{
    using Exception::Exception;
};

// Text that does not convert to a number.
class EConvertError : public Exception
{
    using Exception::Exception;
};

// A document that is not well-formed XML.
class EXmlReadError : public Exception
{
    using Exception::Exception;
};

// A file that cannot be created, opened or written.
class EFileError : public Exception
{
    using Exception::Exception;
};
