// The main window's automatic search: the hidden button `Command1`, the scanner `oAC` it
// creates, and the handlers that log each trial and select the answering port and rate.
#pragma once

#include <memory>

#include "codec/codec.h"

namespace kv52 {

class MainForm;
class cAutoComm;

class Detection {
  public:
    explicit Detection(MainForm& form);
    // Destroy before the MainForm: a scanner still held unsubscribes from its link.
    ~Detection();
    Detection(const Detection&) = delete;
    Detection& operator=(const Detection&) = delete;

    void Command1_Click();
    // Releases a scanner still held (closing the window).
    void Release();
    bool Scanning() const;
    cAutoComm* oAC() { return m_oAC.get(); }
    // The probe: "00 03 00 00 00 05" followed by its CRC, low byte first.
    static Bytes ProbeFrame();

    void oAC_StartDetect(int CurCommPort, int CurBaudrate);
    void oAC_EndDetect(int CurCommPort, int CurBaudrate, bool isOK);
    void oAC_RecvData(Bytes& outData, bool& isContinue);
    void oAC_AllOK();

  private:
    MainForm& m_form;
    std::unique_ptr<cAutoComm> m_oAC;
};

}  // namespace kv52
