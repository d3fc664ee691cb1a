// GoogleTest with a QApplication: the window tests run offscreen (ctest sets the platform).
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv52"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
