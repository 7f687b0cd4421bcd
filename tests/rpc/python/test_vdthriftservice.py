"""VDThriftService through Debian's Python Thrift: the wire rules seen by a
client of another language."""
import pytest
from thrift.Thrift import TApplicationException, TMessageType, TType
from thrift.protocol import TBinaryProtocol
from thrift.transport import TSocket, TTransport
from thrift.transport.TTransport import TTransportException

from VDThriftService import VDThriftService


def connect(port):
    transport = TTransport.TBufferedTransport(TSocket.TSocket("127.0.0.1", port))
    protocol = TBinaryProtocol.TBinaryProtocol(transport)
    transport.open()
    return transport, protocol, VDThriftService.Client(protocol)


def send_call(protocol, name, seqid, fields, message_type=TMessageType.CALL):
    protocol.writeMessageBegin(name, message_type, seqid)
    protocol.writeStructBegin("args")
    for fid, ftype, value in fields:
        protocol.writeFieldBegin("f", ftype, fid)
        if ftype == TType.STRING:
            protocol.writeString(value)
        else:
            protocol.writeI32(value)
        protocol.writeFieldEnd()
    protocol.writeFieldStop()
    protocol.writeStructEnd()
    protocol.writeMessageEnd()
    protocol.trans.flush()


def test_logged_out_answers(service):
    transport, _, client = connect(service)
    assert client.GetTransferringList() == '{"tasklist":[]}'
    assert client.GetTransSpeed() == '{"uploadspeed":"0 B/s","downloadspeed":"0 B/s"}'
    assert client.Setting('{"x":1}') == 0
    assert client.Upload('{"uploadlist":[]}') == -1
    assert client.GetFailedList() == '{"failedlist":[],"return":0}'
    assert client.GetBackupStatus() == "{}"
    assert client.Logout() == 0
    assert client.IsNetPath("\\\\server\\share") in (True, False)
    transport.close()


def test_unknown_method_then_valid_call_on_the_same_connection(service):
    transport, protocol, client = connect(service)
    send_call(protocol, "getsetting", 7, [])
    name, mtype, seqid = protocol.readMessageBegin()
    assert (name, mtype, seqid) == ("getsetting", TMessageType.EXCEPTION, 7)
    error = TApplicationException()
    error.read(protocol)
    protocol.readMessageEnd()
    assert error.type == TApplicationException.UNKNOWN_METHOD
    assert error.message == "Invalid method name: 'getsetting'"
    assert client.GetSetting() == ""
    transport.close()


def test_mistyped_and_unknown_fields_are_skipped(service):
    transport, protocol, client = connect(service)
    # Setting's field sent with id 1, a string with an i32 type, an unknown id.
    send_call(protocol, "Setting", 3, [(1, TType.STRING, "{}"), (-1, TType.I32, 5), (30, TType.STRING, "x")])
    client._seqid = 3
    assert client.recv_Setting() == 0
    assert client.GetDacsPath() == ""
    transport.close()


def test_bad_message_type_closes_the_connection(service):
    transport, protocol, client = connect(service)
    send_call(protocol, "Setting", 1, [(-1, TType.STRING, "{}")], TMessageType.REPLY)
    with pytest.raises(TTransportException):
        client.recv_Setting()
    transport.close()
    transport, _, client = connect(service)
    assert client.Setting("{}") == 0
    transport.close()
