// Code shared by the API and the functions of this project.

export function getGreeting(name: string): string {
  return `Hello, ${name}! Welcome to the world of multi-function serverless apps.`;
}

export interface User {
  firstName: string;
  lastName: string;
  [key: string]: unknown;
}

export function formatUser(user: User) {
  return {
    ...user,
    fullName: `${user.firstName} ${user.lastName}`,
    processedAt: new Date().toISOString(),
  };
}
