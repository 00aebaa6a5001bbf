#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <vector>

#include "Card.h"
#include "Meter.h"
#include "PillButton.h"
#include "PinkBar.h"
#include "SeatBoard.h"
#include "Views.h"  // ui/Views.h

namespace pl {

// The widgets of the main window, owned by its content view.
struct MainView {
    Window* window = nullptr;  // also the content view
    MarkView* mark = nullptr;
    Label* markGlyph = nullptr;
    ImageView* markAv = nullptr;
    Label* brand = nullptr;
    Label* subtitle = nullptr;
    PillButton* acctBtn = nullptr;
    PillButton* setBtn = nullptr;
    Box* statusPill = nullptr;
    Box* statusDot = nullptr;
    Label* statusLabel = nullptr;

    Box* upBar = nullptr;
    Label* upLabel = nullptr;
    PillButton* upBtn = nullptr;

    Card* memCard = nullptr;
    Label* memTitle = nullptr;
    QPushButton* kickBtn = nullptr;
    Label* statLine = nullptr;
    Meter* levelBar = nullptr;
    SeatBoard* seatBoard = nullptr;

    Card* xferCard = nullptr;
    Label* xferTitle = nullptr;
    QComboBox* inSrcPopup = nullptr;
    Label* txLabel = nullptr;
    Label* txVal = nullptr;
    PinkBar* txSlider = nullptr;
    Label* volLabel = nullptr;
    Label* volVal = nullptr;
    PinkBar* volSlider = nullptr;
    std::vector<PillButton*> modeBtns;
    QCheckBox* mixSelf = nullptr;  // the mix node carries our own voice
    PillButton* recBtn = nullptr;
    Label* recLine = nullptr;        // where recordings go, or where the last one went
    QPushButton* recOpen = nullptr;  // opens that folder

    Card* roomCard = nullptr;
    Label* roomTitle = nullptr;
    Label* lbRoom = nullptr;
    Label* lbPw = nullptr;
    Label* lbName = nullptr;
    QLineEdit* edRoom = nullptr;
    QLineEdit* edPw = nullptr;
    QLineEdit* edName = nullptr;
    // Made on the first layout, re-framed afterwards: one box per field.
    Box* roomBox = nullptr;
    Box* pwBox = nullptr;
    Box* nameBox = nullptr;
    Label* roomTip = nullptr;
    PillButton* btStart = nullptr;
    PillButton* btInvite = nullptr;
    QPushButton* dissolveBtn = nullptr;
};

// The account card; the account window frames and shows it.
struct AccountCard {
    Card* card = nullptr;
    Label* acctTitle = nullptr;
    Label* quotaLabel = nullptr;
    QLineEdit* edUser = nullptr;
    QLineEdit* edNickIn = nullptr;
    ImageView* avView = nullptr;
    QLineEdit* edNickNew = nullptr;
    PillButton* btSetNick = nullptr;
    QWidget* avStack = nullptr;
    QLineEdit* edPass = nullptr;
    PillButton* btLogin = nullptr;
    PillButton* btReg = nullptr;
    Label* whoLabel = nullptr;
    Label* lbCode = nullptr;
    QLineEdit* edCode = nullptr;
    PillButton* btRedeem = nullptr;
    Label* lbChpw = nullptr;
    QLineEdit* edOld = nullptr;
    QLineEdit* edNew = nullptr;
    PillButton* btChpw = nullptr;
    PillButton* btAvUp = nullptr;
    PillButton* btBuy = nullptr;
    PillButton* btOut = nullptr;
    Label* acctMsg = nullptr;
    Label* guestHint = nullptr;
};

// The devices card; the settings window frames and shows it.
struct DevicesCard {
    Card* card = nullptr;
    Label* devTitle = nullptr;
    Label* lbIn = nullptr;
    Label* lbOut = nullptr;
    Label* lbFmt = nullptr;
    Label* lbSr = nullptr;
    QComboBox* inPopup = nullptr;
    QComboBox* outPopup = nullptr;
    QComboBox* fmtPopup = nullptr;
    QComboBox* srPopup = nullptr;
    Label* lbJb = nullptr;
    Label* lbFrame = nullptr;
    QComboBox* jbPopup = nullptr;     // receive buffer: auto or fixed
    QComboBox* framePopup = nullptr;  // send frame length
    Label* devHint = nullptr;
    Label* levelCaption = nullptr;
    PillButton* probeBtn = nullptr;
    Meter* probeBar = nullptr;
    Label* probeLbl = nullptr;
    Label* lbRecFmt = nullptr;
    QComboBox* recFmtPopup = nullptr;  // the files a recording writes
};

}  // namespace pl
