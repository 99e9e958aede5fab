#include "fastboot/fastbootmessage.h"

#include "fastboot/fastbooterrors.h"
#include "usb/diaglog.h"

namespace orvek::fastboot {

std::string DescribeMessage(const FastbootMessage& record) {
  return "FastbootMessage(message=" + PrintableBytes(record.message) +
         ", header=" + PrintableBytes(record.header) + ")";
}

void LogDeviceMessage(const FastbootMessage& record) {
  usb::GENERAL_LOG.Info("Got " + DescribeMessage(record) + " from device");
}

}  // namespace orvek::fastboot
